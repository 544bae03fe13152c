// Fuzzes how the tool judges a service's answer: the status, the body's bytes and a Retry-After
// header come from the input, and the answer reaches a MorvServer (over the tests' scripted
// HTTP client) as a create, an extra-content post, a lookup, a login or a token check, after a
// login with a password or a token. Checked: the typed answer agrees with the status (success
// only for a 2xx, the duplicate rule only for a 400) and retry_after_wait with what it promises;
// no message (the answer's message and body, every console line, the trace included) holds any
// form of a secret of the run (as it is, JSON-escaped or percent-encoded), a control character
// or bytes that are not UTF-8; an id is never "", "." or "..", and as a path segment it is one
// segment.
//
// Input: byte 0 the flags (bits 0-1 the request answered, bits 2-3 the secrets, bit 4 a
// Retry-After header, bit 5 a lookup in place of the extra-content post), byte 1 the status,
// byte 2 the header's length, then the header's text, then the body.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "base/line_source.h"
#include "base/run_aborted.h"
#include "fake_http_client.h"
#include "service/duplicate_refusal.h"
#include "service/morv_server.h"
#include "service/retry_after.h"
#include "service/server_url.h"

namespace {

using morv::service::Answer;
using morv::service::HttpRequest;
using morv::service::HttpResult;
using morv::service::MorvServer;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

class NoInput : public morv::base::LineSource {
 public:
  Result read_line(std::string&) override { return Result::end_of_input; }
};

enum class Answered { create, kiv, login, token_check, lookup };

// Secrets chosen so that no fixed text of a message could spell them: each needs escaping in
// JSON and in a URL, two are not ASCII, one is too short to be masked.
const std::string PASSWORD = "p\xC3\xA4ss w\"rd/\\1%";
const std::string SHORT_PASSWORD = "a\"b";
const std::string SESSION = "sess\xC3\xA9ion+token/1";
const std::string SESSION_2 = "tok-9876543210";
const std::string TOKEN = "demo-token-0123456789";
const std::string TOKEN_2 =
    "t\xF0\x9F\x98\x80k\xE2\x80\xA8"
    "en-42";

struct Setup {
  std::optional<std::string> password;  // logs in with a password; the service gives `session`
  std::string session;
  std::optional<std::string> token;  // logs in with a user access token
};

Setup setup_of(int choice, Answered answered) {
  Setup setup;
  switch (choice) {
    case 0:
      setup.password = PASSWORD;
      setup.session = SESSION;
      break;
    case 1:
      setup.token = TOKEN;
      break;
    case 2:
      setup.token = TOKEN_2;
      break;
    default:
      setup.password = SHORT_PASSWORD;
      setup.session = SESSION_2;
      break;
  }
  // A login answer needs a password login, a token check a token.
  if (answered == Answered::login && !setup.password) setup = setup_of(0, Answered::create);
  if (answered == Answered::token_check && !setup.token) setup = setup_of(1, Answered::create);
  return setup;
}

long status_of(std::uint8_t byte) {
  static const long table[] = {200, 201, 204, 299, 400, 401, 403, 404,
                               409, 429, 500, 502, 503, 100, 302, 199};
  return byte < 128 ? table[byte % 16] : 100 + (byte - 128) * 4;
}

std::string upper_hex_escapes(std::string text) {
  for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1)) {
    for (std::size_t k = at + 2; k < at + 6 && k < text.size(); ++k) {
      if (text[k] >= 'a' && text[k] <= 'f') text[k] = static_cast<char>(text[k] - 'a' + 'A');
    }
  }
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string percent_all(std::string_view text, const char* digits) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// The spellings of a secret a message must never hold.
std::vector<std::string> forms_of(const std::string& secret) {
  auto unquoted = [](std::string quoted) { return quoted.substr(1, quoted.size() - 2); };
  const std::string json_raw = unquoted(nlohmann::json(secret).dump());
  const std::string json_ascii = unquoted(nlohmann::json(secret).dump(-1, ' ', true));
  std::unique_ptr<char, decltype(&curl_free)> curl_form(
      curl_easy_escape(nullptr, secret.data(), static_cast<int>(secret.size())), curl_free);
  const std::string url = curl_form ? curl_form.get() : "";
  std::vector<std::string> forms = {
      secret,
      json_raw,
      json_ascii,
      upper_hex_escapes(json_ascii),
      replace_all(json_raw, "/", "\\/"),
      replace_all(json_ascii, "/", "\\/"),
      url,
      replace_all(url, "%20", "+"),
      percent_all(secret, "0123456789ABCDEF"),
      percent_all(secret, "0123456789abcdef"),
  };
  return forms;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const std::size_t need = byte >= 0xC2 && byte <= 0xDF   ? 1
                             : byte >= 0xE0 && byte <= 0xEF ? 2
                             : byte >= 0xF0 && byte <= 0xF4 ? 3
                                                            : 0;
    if (need == 0 || i + need >= text.size()) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

struct Checker {
  std::vector<std::string> secrets;

  void message(std::string_view text, const char* what) const {
    if (!valid_utf8(text)) fail("message is not UTF-8", text);
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x20 || byte == 0x7F) fail("control character in a message", text);
      if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        fail("C1 control character in a message", text);
      }
    }
    for (const std::string& secret : secrets) {
      for (const std::string& form : forms_of(secret)) {
        if (!form.empty() && text.find(form) != std::string_view::npos) {
          std::fprintf(stderr, "%s: secret form \"%s\"\n", what, form.c_str());
          fail("a secret in a message", text);
        }
      }
    }
  }

  // Every line the console wrote, the trace included.
  void console(const std::string& text) const {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) fail("console output without a final line break", text);
      message(std::string_view(text).substr(start, end - start), "console line");
      start = end + 1;
    }
  }
};

void check_id(const std::string& id) {
  if (id.empty() || id == "." || id == "..") fail("an id that cannot name a product", id);
  const std::string segment = morv::service::url_path_segment(id);
  if (segment == "." || segment == ".." || segment.empty()) fail("id segment is a path step");
  for (char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '%';
    if (!unreserved) fail("id segment holds a reserved character", segment);
  }
}

void check_retry_after(std::string_view text) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto wait = morv::service::retry_after_wait(text, now);
  if (wait && wait->count() < 0) fail("a negative Retry-After wait");
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
    trimmed.remove_suffix(1);
  }
  bool digits = !trimmed.empty();
  long long value = 0;
  for (char c : trimmed) {
    digits = digits && c >= '0' && c <= '9';
    if (digits && value < 1'000'000'000) value = value * 10 + (c - '0');
  }
  if (digits) {
    if (!wait) fail("delta seconds not read", text);
    if (value < 1'000'000'000 && wait->count() != value) fail("delta seconds misread", text);
    if (value >= 1'000'000'000 && wait->count() < 999'999'999) fail("a long wait cut short");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  auto answered = static_cast<Answered>(data[0] & 3);
  if (answered == Answered::kiv && (data[0] & 32) != 0) answered = Answered::lookup;
  const Setup setup = setup_of((data[0] >> 2) & 3, answered);
  const bool has_retry_after = (data[0] & 16) != 0;
  const long status = status_of(data[1]);
  std::size_t at = 3;
  std::optional<std::string> retry_after;
  if (has_retry_after) {
    const std::size_t length = std::min<std::size_t>(data[2], size - at);
    retry_after.emplace(reinterpret_cast<const char*>(data) + at, length);
    at += length;
  }
  const std::string body(reinterpret_cast<const char*>(data) + at, size - at);
  const HttpResult fuzzed = morv::testing::answer(status, body, retry_after);

  Checker checker;
  if (setup.password) checker.secrets.push_back(*setup.password);
  if (setup.token) checker.secrets.push_back(*setup.token);
  // The session is the run's secret only once the service gave it.
  if (!setup.session.empty() && answered != Answered::login) {
    checker.secrets.push_back(setup.session);
  }
  if (retry_after) check_retry_after(*retry_after);

  auto client = std::make_unique<morv::testing::FakeHttpClient>([&](const HttpRequest& request) {
    if (request.url.find("/auth/login/") != std::string::npos) {
      if (answered == Answered::login) return fuzzed;
      return morv::testing::answer(200, nlohmann::json({{"token", setup.session}}).dump());
    }
    if (request.url.find("/auth/me/") != std::string::npos) {
      if (answered == Answered::token_check) return fuzzed;
      return morv::testing::answer(200, R"({"email": "demo@example.com"})");
    }
    return fuzzed;
  });

  std::ostringstream out, err;
  NoInput in;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console(out, err, in, false, false, interrupts);
  console.set_verbose(true);
  MorvServer::Options options;
  options.max_retry_wait = std::chrono::seconds(0);  // resends at once, never a real wait
  MorvServer server("http://127.0.0.1:9", console, options, std::move(client));

  try {
    if (setup.password) {
      server.login("demo@example.com", *setup.password);
    } else {
      server.uat_login(*setup.token);
    }
    if (answered == Answered::create || answered == Answered::kiv || answered == Answered::lookup) {
      const nlohmann::ordered_json document = {{"sku", "A1"}, {"name", "Chair"}};
      if (answered == Answered::create) {
        server.start_create(1, document);
      } else if (answered == Answered::kiv) {
        server.start_kiv(1, morv::service::ProductId::number("7"), document);
      } else {
        server.start_lookup(1, "A1");
      }
      std::optional<Answer> judged;
      // Retry-After answers are sent again at most five times, with no wait.
      for (int round = 0; round < 20 && !judged; ++round) {
        for (auto& [tag, answer] : server.wait(std::chrono::milliseconds(0), -1)) {
          if (tag == 1) judged = std::move(answer);
        }
      }
      if (!judged) fail("no final answer after the resends");

      const bool success = judged->status >= 200 && judged->status < 300;
      using Kind = Answer::Kind;
      switch (judged->kind) {
        case Kind::created:
          if (answered != Answered::create || !success || !judged->id)
            fail("a created outside a 2xx create");
          check_id(judged->id->str());
          break;
        case Kind::accepted:
          if (answered != Answered::kiv || !success)
            fail("an accepted outside a 2xx extra content");
          break;
        case Kind::found:
          if (answered != Answered::lookup || !success || !judged->product)
            fail("a found outside a 2xx lookup");
          check_id(judged->product->id.str());
          if (judged->product->members.value("sku", "") != "A1") fail("found another SKU");
          break;
        case Kind::not_found:
          if (answered != Answered::lookup || !success) fail("a not-found outside a 2xx lookup");
          break;
        case Kind::duplicate:
          if (answered != Answered::create || judged->status != 400)
            fail("a duplicate refusal that is no 400");
          break;
        case Kind::refused:
          checker.message(judged->message, "message");
          break;
        case Kind::page:
          fail("a listing page outside a listing request");
          break;
        case Kind::no_answer:
          fail("a response judged as no answer");
      }
      checker.message(judged->body, "body");
    }
  } catch (const morv::base::RunAborted& aborted) {
    if (aborted.status() != 1) fail("a refused answer ends the run with another status");
    if (answered != Answered::login && answered != Answered::token_check) {
      fail("a product answer ended the run at once");
    }
  }
  checker.console(out.str());
  checker.console(err.str());
  return 0;
}
