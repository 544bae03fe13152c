#include "base/secret.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace morv::base {
namespace {

TEST(Secret, HintShowsAtMostHalfAndTenCharacters) {
  struct Case {
    const char* value;
    const char* hint;
  } cases[] = {
      {"demo-token-0123456789", "demo-token..."},
      {"abcdefghijKLMNOP", "abcdefgh..."},
      {"0123456789", "01234..."},
      {"abc", "a..."},
      {"x", "..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9..."},  // characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Secret(c.value).hint(), c.hint);
  }
}

TEST(Secret, MasksEverySpellingAServiceMightEchoBack) {
  struct Case {
    const char* what;
    std::string secret;
    std::string text;
    std::string masked;
  } cases[] = {
      {"raw", "hunter22", R"({"password":"hunter22"})", R"({"password":"***"})"},
      {"twice", "hunter22", "hunter22 hunter22", "*** ***"},
      {"JSON-escaped quote and backslash", R"(pa"ss\word)", R"({"p":"pa\"ss\\word"})",
       R"({"p":"***"})"},
      {"escaped slash and line break", "a/b\nc-d", R"(x a\/b\nc-d x)", "x *** x"},
      {"\\u escapes in either case",
       "gr\xc3\xb6\xc3\x9f"
       "e1",
       R"(gr\u00F6\u00dfe1)", "***"},
      {"a raw and an escaped character mixed",
       "gr\xc3\xb6\xc3\x9f"
       "e1",
       "gr\xc3\xb6\\u00dfe1", "***"},
      {"surrogate pair", "key\xf0\x9f\x98\x80z", R"(key\ud83d\ude00z)", "***"},
      // Unescaped, "\t" takes the secret's "t": only the escaped spelling as it stands shows it.
      {"an escape that swallows its first letter", "t\xf0\x9f\x98\x80k-en-42",
       R"(sess\t\uD83D\uDE00k-en-42)", "sess\\***"},
      {"percent-encoded", "p@ss w/rd", "q=p%40ss+w%2Frd&x", "q=***&x"},
      {"percent-encoded lower case", "p@ss w/rd", "p%40ss%20w%2frd", "***"},
      {"not there", "hunter22", "hunter2 hunter", "hunter2 hunter"},
      {"too short to mask", "abc", "abcabc", "abcabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    Secret(c.secret).mask(text);
    EXPECT_EQ(text, c.masked);
  }
  EXPECT_FALSE(Secret("abc").maskable());
  EXPECT_TRUE(Secret("abcd").maskable());
}

TEST(Secret, ListMasksTheLongestFirstAndKnowsWhenItCannot) {
  SecretList secrets;
  secrets.add("token-1234");
  secrets.add("token-1234-long");
  secrets.add("");
  std::string text = "token-1234-long and token-1234";
  secrets.mask(text);
  EXPECT_EQ(text, "*** and ***");
  EXPECT_TRUE(secrets.all_maskable());
  secrets.add("pw");
  EXPECT_FALSE(secrets.all_maskable());
  EXPECT_EQ(secrets.longest(), 15u);
}

// The forms a service may echo a secret in.
std::string json_escaped(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', true);
  return quoted.substr(1, quoted.size() - 2);
}

std::string html_escaped(const std::string& text) {
  std::string out;
  for (const Utf8Step& step : Utf8Walk(text)) {
    switch (step.value) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        if (step.value < 0x80) {
          out += step.bytes;
        } else {
          out += "&#" + std::to_string(static_cast<unsigned long>(step.value)) + ";";
        }
    }
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static const char* const ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    for (held += 8; held >= 6; held -= 6) out += ALPHABET[(bits >> (held - 6)) & 63];
  }
  if (held > 0) out += ALPHABET[(bits << (6 - held)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      static const char* const HEX = "0123456789ABCDEF";
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

// ASCII letters and the one accented letter of the secrets below.
std::string upper_cased(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string e_acute = "\xc3\xa9", upper_e_acute = "\xc3\x89";
  for (auto at = text.find(e_acute); at != std::string::npos; at = text.find(e_acute, at)) {
    text.replace(at, e_acute.size(), upper_e_acute);
  }
  return text;
}

std::string hex(const std::string& bytes, bool upper = false) {
  const char* const digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

struct EchoForm {
  const char* what;
  std::function<std::string(const std::string&)> spell;
};

const EchoForm ECHO_FORMS[] = {
    {"raw", [](const std::string& s) { return s; }},
    {"JSON-escaped twice", [](const std::string& s) { return json_escaped(json_escaped(s)); }},
    {"HTML-escaped", html_escaped},
    {"base64 at offset 0", [](const std::string& s) { return base64(s); }},
    {"base64 at offset 1", [](const std::string& s) { return base64("x" + s); }},
    {"base64 at offset 2", [](const std::string& s) { return base64("xy" + s); }},
    {"upper-cased", upper_cased},
    {"20-character prefix", [](const std::string& s) { return std::string(utf8_prefix(s, 20)); }},
    {"percent-encoded", percent_encoded},
    {"hex-encoded", [](const std::string& s) { return hex(s); }},
    {"hex-encoded in upper case after an odd digit",
     [](const std::string& s) { return "7" + hex(s, true); }},
};

const std::string LONG_SECRET =
    "t0k\"en/Ab\xc3\xa9"
    "cdef-123456";                                     // 21 characters
const std::string SHORT_SECRET = "Pw\"S\xc3\xa9/cr9";  // 9 characters

std::string body_with(const std::string& echo) {
  return "{\"detail\": \"refused: " + echo + "!\"}";
}

// A secret of 12 characters or more, found in any form, in part or whole, leaves the answer out.
TEST(SecretList, AnswerEchoingALongSecretInAnyFormIsLeftOut) {
  SecretList secrets;
  secrets.add(LONG_SECRET);
  for (const EchoForm& form : ECHO_FORMS) {
    const std::string body = body_with(form.spell(LONG_SECRET));
    SCOPED_TRACE(std::string(form.what) + ": " + body);
    EXPECT_EQ(secrets.shown(body), LEFT_OUT_PART_OF_SECRET);
  }
  // Masking text of our own hides the whole secret in any form, and a part only in an answer.
  const std::string prefix(utf8_prefix(LONG_SECRET, 20));
  std::string text = "as " + json_escaped(LONG_SECRET) + " and " + prefix;
  secrets.mask(text);
  EXPECT_EQ(text, "as *** and " + prefix);
  EXPECT_TRUE(Secret(LONG_SECRET).guarded_in_parts());
  EXPECT_FALSE(Secret(SHORT_SECRET).guarded_in_parts());
}

// A shorter secret is masked wherever it appears whole, in any form; in base64, the characters
// that carry its bytes.
TEST(SecretList, ShortSecretIsMaskedInEveryForm) {
  SecretList secrets;
  secrets.add(SHORT_SECRET);
  const std::string masked = body_with("***");
  const std::map<std::string, std::string> base64_masked = {
      {"base64 at offset 0", body_with("***==")},  // UHciU8OpL2NyOQ==
      {"base64 at offset 1", body_with("e***=")},  // eFB3IlPDqS9jcjk=
      {"base64 at offset 2", body_with("eH***")},  // eHlQdyJTw6kvY3I5
      {"hex-encoded in upper case after an odd digit", body_with("7***")},
  };
  for (const EchoForm& form : ECHO_FORMS) {
    const std::string body = body_with(form.spell(SHORT_SECRET));
    SCOPED_TRACE(std::string(form.what) + ": " + body);
    auto special = base64_masked.find(form.what);
    const std::string& expected = special != base64_masked.end() ? special->second : masked;
    EXPECT_EQ(secrets.shown(body), expected);
    std::string text = body;
    secrets.mask(text);
    EXPECT_EQ(text, expected);
  }
}

// What must stay as it is: no secret, or less of a long one than 8 characters in a row, or less
// than the whole of a short one.
TEST(SecretList, AnswersWithoutEnoughOfASecretAreShown) {
  SecretList secrets;
  secrets.add(LONG_SECRET);
  secrets.add(SHORT_SECRET);
  const std::string bodies[] = {
      R"({"name": ["This product cannot be created."]})",
      // Seven characters of the long secret, twice, but never eight in a row.
      "{\"detail\": \"t0k\\\"en/ and Ab\\u00e9cdef and 3456 and T0K\\\"EN/\"}",
      // The short secret but its last character; in base64 and hex too.
      body_with("Pw&quot;S&#233;/cr and " + base64("Pw\"S\xc3\xa9/cr") + " and " +
                hex("Pw\"S\xc3\xa9/cr")),
      // Hex digits that decode to something else: ids and a digest.
      body_with(
          "id 20240501 and sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"),
      // Base64 runs that decode to something else.
      body_with("aGVsbG8gd29ybGQsIGhlbGxvIHdvcmxk ZGVtby10b2tlbi0wMTIzNDU2Nzg5"),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(secrets.shown(body), body);
    std::string text = body;
    secrets.mask(text);
    EXPECT_EQ(text, body);
  }
  secrets.add("pw");
  EXPECT_EQ(secrets.shown(bodies[0]), LEFT_OUT_SHORT_SECRET);
}

}  // namespace
}  // namespace morv::base
