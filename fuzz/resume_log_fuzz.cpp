// Fuzzes the resume log, both ways. The first input byte picks the side; the rest is:
//   even: the reader -- a log file's bytes, read as the tool reads them (read_log: a block at a
//         time in the writer's own layout, a JSON parse for anything else). Its outcome and
//         contents must be what a plain JSON parse of the same bytes says, whichever way it
//         went. A log the tool accepts must come out of the serializer as plain ASCII that
//         parses back to the same document, and the writer, started from what was read, must
//         lay it out in exactly those bytes (with this run's "server" after "unfinished") and
//         keep them through a product's steps.
//   odd:  the writer -- one byte choosing a starting document (older logs' members before and
//         after "posted_skus", an "unfinished" member anywhere, a "server" of another run),
//         then protocol steps on a ResumeLog in a scratch folder on tmpfs. After every step the
//         file must hold serialize_log of a model of the protocol kept here, followed by
//         nothing but spaces, and parse to that model; after close() the file must be exactly
//         that, and the reader must accept it and the writer reopen it without a write.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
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
#include "records/log_format.h"
#include "records/log_reader.h"
#include "records/resume_log.h"
#include "upload/console_screen.h"

namespace {

using morv::records::is_log_shape;
using morv::records::LogContents;
using morv::records::LogRead;
using morv::records::MAX_LOG_NESTING;
using morv::records::nesting_depth;
using morv::records::normalized_log;
using morv::records::POSTED_SKUS;
using morv::records::read_log;
using morv::records::ResumeLog;
using morv::records::serialize_log;
using morv::records::serialize_value;
using morv::records::SERVER;
using morv::records::UNFINISHED;
using morv::service::ProductId;
using nlohmann::ordered_json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

class NoInput : public morv::base::LineSource {
 public:
  Result read_line(std::string&) override { return Result::end_of_input; }
};

// One scratch folder on tmpfs per process, removed at exit.
const std::string& scratch_folder() {
  static const std::string folder = [] {
    std::string pattern = "/dev/shm/resume_log_fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp in /dev/shm");
    return pattern;
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(scratch_folder(), ignored);
           }) == 0;
  }();
  (void)cleanup;
  return folder;
}

std::string log_path() { return scratch_folder() + "/items.csv.log"; }

// The base URL the writer's runs use.
const std::string RUN_SERVER = "http://127.0.0.1:8000";

void write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("the log cannot be written");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) fail("the log cannot be written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("the log cannot be opened");
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

struct Quiet {
  std::ostringstream out, err;
  NoInput in;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console{out, err, in, false, false, interrupts};
  morv::upload::ConsoleScreen screen{console};
};

// A clock that moves 400 ms on every look, so the once-a-second flush happens now and then.
morv::base::Console::SteadyClock stepping_clock() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] {
    *now += std::chrono::milliseconds(400);
    return *now;
  };
}

// The depth of a parsed document's brackets, counted no further than `limit`.
std::size_t depth_of(const ordered_json& value, std::size_t limit) {
  if (!value.is_structured() || limit == 0) return 0;
  std::size_t deepest = 0;
  for (const auto& element : value) deepest = std::max(deepest, depth_of(element, limit - 1));
  return deepest + 1;
}

void check_plain_ascii(const std::string& bytes) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) fail("serialized log is not plain printable ASCII");
  }
}

// The file while the log is open: serialize_log(doc) then only spaces, parsing to `doc`.
void check_open_file(const ordered_json& doc) {
  const std::string bytes = read_file(log_path());
  const std::string want = serialize_log(doc);
  if (bytes.size() < want.size() || bytes.compare(0, want.size(), want) != 0) {
    std::fprintf(stderr, "file: %s\nwant: %s\n", bytes.c_str(), want.c_str());
    fail("file bytes before the padding differ from serialize_log of the model");
  }
  for (std::size_t i = want.size(); i < bytes.size(); ++i) {
    if (bytes[i] != ' ') fail("something other than spaces after the closing brace");
  }
  const ordered_json parsed = ordered_json::parse(bytes, nullptr, false);
  if (parsed.is_discarded()) fail("open log does not parse");
  if (parsed != doc) fail("open log does not mean the model");
  check_plain_ascii(want);
}

void check_closed_file(const ordered_json& doc) {
  if (read_file(log_path()) != serialize_log(doc)) fail("closed log is not exactly its document");
}

// The loader's acceptance: parses, nesting within bounds, the log's shape.
bool loader_accepts(const std::string& text, ordered_json& doc) {
  doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  return nesting_depth(text) <= MAX_LOG_NESTING && is_log_shape(doc);
}

// What read_log makes of the file at log_path(), checked against a plain parse of `text`
// (its bytes): the same outcome, and for a log the same document, SKUs and layout.
LogRead read_and_compare(const std::string& text, LogContents& contents) {
  const int fd = ::open(log_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("the log cannot be opened");
  int error = 0;
  const LogRead read = read_log(fd, contents, error);
  ::close(fd);
  ordered_json doc;
  const bool accepted = loader_accepts(text, doc);
  const ordered_json parsed = ordered_json::parse(text, nullptr, false);
  const LogRead expected = accepted ? LogRead::log
                           : parsed.is_discarded()
                               ? (text.empty() ? LogRead::empty : LogRead::not_json)
                               : LogRead::other_shape;
  if (read != expected) fail("read_log's outcome differs from a plain parse");
  if (read != LogRead::log) return read;

  ordered_json skeleton = doc;
  skeleton[POSTED_SKUS] = ordered_json::array();
  if (contents.skeleton != skeleton) fail("read_log's skeleton differs from the document");
  const ordered_json& skus = doc[POSTED_SKUS];
  if (contents.posted_count != skus.size()) fail("read_log counts other entries");
  std::string entries;
  for (const auto& sku : skus) {
    if (!contents.posted.contains(sku.get_ref<const std::string&>())) {
      fail("a logged SKU is not in the set");
    }
    entries += (entries.empty() ? "" : ", ") + serialize_value(sku);
  }
  for (const std::string& absent : {std::string("never-logged"), std::string("")}) {
    bool logged = false;
    for (const auto& sku : skus) logged = logged || sku == absent;
    if (contents.posted.contains(absent) != logged) fail("the set holds a SKU never logged");
  }
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  const bool canonical = trimmed == serialize_log(doc);
  if (contents.canonical != canonical) fail("read_log misjudges whether the file is canonical");
  if (canonical && !contents.entries_in_file) fail("a canonical file's entries are not used");
  if (contents.entries_in_file) {
    if (text.substr(contents.entries_begin, contents.entries_end - contents.entries_begin) !=
            entries ||
        contents.file_size != text.size()) {
      fail("read_log places the entries wrongly");
    }
  } else if (contents.entries_text() != entries) {
    fail("read_log keeps other entries");
  }
  return read;
}

// SKUs as the input may hold them (always UTF-8): escapes, non-ASCII, the log's own words.
const std::vector<std::string>& skus() {
  static const std::vector<std::string> list = {"A1",
                                                "B2",
                                                "",
                                                "\xC3\xA9",
                                                "\xE6\x97\xA5\xE6\x9C\xAC",
                                                "\xF0\x9F\x98\x80",
                                                "q\"uote",
                                                "back\\slash",
                                                "tab\tline\nbreak",
                                                "\x01\x1F\x7F",
                                                "/slash",
                                                "\xE2\x80\xA8",
                                                "posted_skus",
                                                "unfinished",
                                                "]}, {\"x\": [",
                                                "   ",
                                                "\xC2\x85",
                                                "\\u0041"};
  return list;
}

// Ids as a create answer may carry them (integers or texts).
const std::vector<ProductId>& ids() {
  static const std::vector<ProductId> list = {ProductId::number("7"),
                                              ProductId::number("0"),
                                              ProductId::number("-3"),
                                              ProductId::number("18446744073709551615"),
                                              ProductId::number("-9223372036854775808"),
                                              ProductId::text("abc"),
                                              ProductId::text("\xC3\xA9-\xF0\x9F\x98\x80"),
                                              ProductId::text("a\"]}, "),
                                              ProductId::text("12"),
                                              ProductId::text("line\nbreak")};
  return list;
}

// Starting documents: a fresh log, and older logs with members of their own around
// "posted_skus" and an "unfinished" member in odd places.
ordered_json starting_document(std::uint8_t choice) {
  static const char* const documents[] = {
      R"({"posted_skus": []})",
      R"({"version": 2, "posted_skus": ["A1", "\u00e9"], "note": {"k": [1, 2.5, null, true]}})",
      R"({"posted_skus": ["x"], "unfinished": {"B2": null, "A1": "17"}, "trailer": "t\u00e9"})",
      R"({"unfinished": {}, "posted_skus": [], "zz": []})",
      R"({"a\"b": "\u0001", "posted_skus": ["\ud83d\ude00"], "after": {"posted_skus": "n"}})",
      R"({"before": [[[]]], "posted_skus": ["A1", "A1"], "unfinished": {"A1": 5}})",
      R"({"posted_skus":[],"compact":{"a":1}})",
      R"({"posted_skus": ["B2"], "x": "]", "unfinished": {"\u00e9": null}, "y": 1e300})",
      R"({"posted_skus": ["A1"], "unfinished": {"B2": 3}, "server": "http://other:1"})",
      R"({"server": "http://127.0.0.1:8000", "posted_skus": ["A1"]})",
  };
  constexpr std::size_t count = sizeof documents / sizeof documents[0];
  ordered_json doc = ordered_json::parse(documents[choice % count]);
  // A longer list for some: the tail's offset far from the start.
  for (std::size_t i = 0; i < (choice / count) % 4 * 25; ++i) {
    doc[POSTED_SKUS].push_back("P" + std::to_string(i));
  }
  return doc;
}

// The protocol's effect on a document, kept independently of ResumeLog.
struct Model {
  ordered_json doc;

  ordered_json& unfinished() {
    if (!doc.contains(UNFINISHED)) doc[UNFINISHED] = ordered_json::object();
    return doc[UNFINISHED];
  }
  void normalize() { doc = normalized_log(std::move(doc), RUN_SERVER); }
  void begin(const std::string& sku) {
    unfinished()[sku] = nullptr;
    normalize();
  }
  void created(const std::string& sku, const std::optional<ProductId>& id) {
    doc[POSTED_SKUS].push_back(sku);
    if (!id) {
      unfinished().erase(sku);
    } else if (id->is_number()) {
      unfinished()[sku] = ordered_json::parse(id->str());
    } else {
      unfinished()[sku] = id->str();
    }
    normalize();
  }
  void settle(const std::string& sku) {
    if (doc.contains(UNFINISHED)) doc[UNFINISHED].erase(sku);
    normalize();
  }
};

void check_model(const ResumeLog& log, const Model& model) {
  const auto found = model.doc.find(UNFINISHED);
  const ordered_json unfinished = found == model.doc.end() ? ordered_json::object() : *found;
  if (log.unfinished() != unfinished) {
    std::fprintf(stderr, "log:   %s\nmodel: %s\n", log.unfinished().dump().c_str(),
                 unfinished.dump().c_str());
    fail("the log's unfinished entries differ from the protocol's model");
  }
  if (log.posted_count() != model.doc[POSTED_SKUS].size()) fail("the log counts other entries");
  check_open_file(model.doc);
}

std::unique_ptr<ResumeLog> open_log(const ordered_json& doc, Quiet& quiet) {
  quiet.console.set_steady_clock(stepping_clock());
  auto log = std::make_unique<ResumeLog>(log_path(), doc, RUN_SERVER, quiet.screen);
  check_model(*log, Model{normalized_log(doc, RUN_SERVER)});
  if (read_file(log_path()) != serialize_log(normalized_log(doc, RUN_SERVER))) {
    fail("first write is not exact");
  }
  return log;
}

// Closes the log, reads the file as the tool would for a continuing run, and opens it again
// from what was read: a log in the writer's own form is taken as it is, without a write.
void close_and_reopen(std::unique_ptr<ResumeLog>& log, Model& model, Quiet& quiet) {
  log->close();
  check_closed_file(model.doc);
  LogContents contents;
  if (read_and_compare(read_file(log_path()), contents) != LogRead::log) {
    fail("the tool refuses a log it wrote");
  }
  if (!contents.canonical) fail("a log the writer closed is not canonical");
  log.reset();
  quiet.console.set_steady_clock(stepping_clock());
  log = std::make_unique<ResumeLog>(log_path(), std::move(contents), RUN_SERVER, quiet.screen);
  if (log->bytes_written() != 0) fail("a log in the writer's form was written again");
  check_model(*log, model);
}

void reader(std::string_view text) {
  const std::string bytes(text);
  write_file(log_path(), bytes);
  LogContents contents;
  const LogRead read = read_and_compare(bytes, contents);

  ordered_json doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return;
  const std::size_t depth = nesting_depth(text);
  // The serializer recurses: nesting_depth must never count less than the document holds. It
  // may count more: the parser ends at a NUL byte, nesting_depth reads on.
  if (depth <= MAX_LOG_NESTING && depth_of(doc, depth + 1) > depth) {
    fail("nesting_depth counts less than the parsed document's depth");
  }
  if (read != LogRead::log) return;

  const ordered_json normal = normalized_log(doc, RUN_SERVER);
  const std::string serialized = serialize_log(normal);
  check_plain_ascii(serialized);
  const ordered_json back = ordered_json::parse(serialized, nullptr, false);
  if (back.is_discarded()) fail("serialized log does not parse");
  if (back != normal) fail("serialized log parses to another document");
  if (serialize_log(back) != serialized) fail("serializing twice changes the bytes");

  // The writer, started from what was read, lays the document out in the same bytes and keeps
  // them through a product.
  Quiet quiet;
  quiet.console.set_steady_clock(stepping_clock());
  const bool as_it_is =
      contents.canonical && normalized_log(contents.skeleton, RUN_SERVER) == contents.skeleton;
  auto log = std::make_unique<ResumeLog>(log_path(), std::move(contents), RUN_SERVER, quiet.screen);
  if (as_it_is != (log->bytes_written() == 0)) fail("a log is written again only when it changes");
  Model model{normal};
  check_model(*log, model);
  const std::string sku = "N\xC3\xA9w\"";
  log->begin(sku);
  model.begin(sku);
  check_model(*log, model);
  log->created(sku, ProductId::number("5"));
  model.created(sku, ProductId::number("5"));
  check_model(*log, model);
  log->settle(sku);
  model.settle(sku);
  check_model(*log, model);
  close_and_reopen(log, model, quiet);
  log->close();
}

void writer(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const ordered_json start = starting_document(data[0]);
  Quiet quiet;
  auto log = open_log(start, quiet);
  Model model{normalized_log(start, RUN_SERVER)};

  constexpr std::size_t MAX_STEPS = 64;
  std::size_t steps = 0;
  for (std::size_t i = 1; i < size && steps < MAX_STEPS; ++i, ++steps) {
    const std::uint8_t byte = data[i];
    const std::string& sku = skus()[(byte >> 3) % skus().size()];
    switch (byte & 7) {
      case 0:
      case 1:
        log->begin(sku);
        model.begin(sku);
        break;
      case 2: {
        // The next byte picks the id.
        const ProductId& id = ids()[(i + 1 < size ? data[++i] : 0) % ids().size()];
        log->created(sku, id);
        model.created(sku, id);
        break;
      }
      case 3:
        log->record(sku);
        model.created(sku, std::nullopt);
        break;
      case 4:
      case 5:
        log->settle(sku);
        model.settle(sku);
        break;
      case 6:
        close_and_reopen(log, model, quiet);
        break;
      default:
        // A product's whole way: begin, created with an id, settled.
        log->begin(sku);
        model.begin(sku);
        check_model(*log, model);
        log->created(sku, ids()[byte % ids().size()]);
        model.created(sku, ids()[byte % ids().size()]);
        check_model(*log, model);
        log->settle(sku);
        model.settle(sku);
        break;
    }
    check_model(*log, model);
  }
  log->close();
  check_closed_file(model.doc);
  log->close();  // idempotent
  check_closed_file(model.doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    writer(data + 1, size - 1);
  }
  return 0;
}
