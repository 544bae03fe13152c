#include "records/log_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/utf8.h"
#include "records/log_events.h"
#include "records/log_format.h"

namespace morv::records {

using nlohmann::ordered_json;

namespace {

// How the writer begins a log that has no member before "posted_skus".
constexpr std::string_view PLAIN_START = R"({"posted_skus": [)";
constexpr std::size_t BLOCK = std::size_t{1} << 20;

// The file read forward through a window that slides over it, a block at a time.
class Window {
 public:
  // The buffer is left uninitialised: zeroing a block every run costs a small log's start more
  // than reading it.
  explicit Window(int fd) : fd_(fd), bytes_(new char[BLOCK]), capacity_(BLOCK) {}

  // Makes the window reach at least `count` bytes past `at` (its start), unless the file ends
  // first; false on a read error (errno set).
  bool reach(std::size_t count) {
    while (end_ - start_ < count && !eof_) {
      if (start_ > 0) {
        std::memmove(bytes_.get(), bytes_.get() + start_, end_ - start_);
        file_offset_ += start_;
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == capacity_) grow();
      const ssize_t n =
          base::pread_some(fd_, bytes_.get() + end_, capacity_ - end_, file_offset_ + end_);
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::size_t available() const { return end_ - start_; }
  const char* data() const { return bytes_.get() + start_; }
  // The file offset of data().
  std::uint64_t offset() const { return file_offset_ + start_; }
  void advance(std::size_t count) {
    start_ += count;
    if (start_ == end_) {
      file_offset_ += end_;
      start_ = end_ = 0;
    }
  }

 private:
  void grow() {
    std::unique_ptr<char[]> larger(new char[capacity_ * 2]);
    std::memcpy(larger.get(), bytes_.get(), end_);
    bytes_ = std::move(larger);
    capacity_ *= 2;
  }

  int fd_;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
  std::size_t start_ = 0, end_ = 0;
  std::uint64_t file_offset_ = 0;  // of bytes_[0]
  bool eof_ = false;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer's hex digits are lower case; anything else is not its layout
}

// Four lower-case hex digits at `at`; -1 when they are not.
long hex4(const char* at) {
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(at[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Decodes the escapes of a JSON text's inside (`quoted`, no quotes) into `out`, accepting only
// the forms serialize_value writes (so the text is known to be written back byte for byte):
// \" \\ \b \f \n \r \t, and \u with lower-case digits for the other control characters and
// everything from U+007F on, beyond the basic plane as a surrogate pair. False for any other.
bool decode_canonical(std::string_view quoted, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == quoted.size()) return false;
    switch (quoted[i]) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    if (quoted.size() - i < 5) return false;
    const long unit = hex4(quoted.data() + i + 1);
    i += 4;
    if (unit < 0) return false;
    if (unit < 0x20) {
      if (unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t') {
        return false;
      }
      out += static_cast<char>(unit);
    } else if (unit < 0x7F || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      return false;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (quoted.size() - i < 7 || quoted[i + 1] != '\\' || quoted[i + 2] != 'u') return false;
      const long low = hex4(quoted.data() + i + 3);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
      base::append_utf8(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)),
                        out);
    } else {
      base::append_utf8(static_cast<char32_t>(unit), out);
    }
  }
  return true;
}

enum class Fast { read, not_this_layout, failed };

// The part of the document after "posted_skus": parsed on its own, behind an empty array.
// nullopt when that text is not a document whose only "posted_skus" is that first one.
std::optional<ordered_json> parse_rest(const std::string& document_text) {
  int posted_keys = 0;
  ordered_json::parser_callback_t count_keys =
      [&posted_keys](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
        if (depth == 1 && event == ordered_json::parse_event_t::key && parsed == POSTED_SKUS) {
          ++posted_keys;
        }
        return true;
      };
  ordered_json doc = ordered_json::parse(document_text, count_keys, false);
  if (doc.is_discarded() || posted_keys != 1) return std::nullopt;
  return doc;
}

// Everything a canonical file holds after the entries: "]", the other members, "}".
std::string rest_of(const ordered_json& skeleton) {
  std::string rest = "]";
  bool after = false;
  for (auto it = skeleton.begin(); it != skeleton.end(); ++it) {
    if (after) rest += ", " + serialize_value(it.key()) + ": " + serialize_value(it.value());
    if (it.key() == POSTED_SKUS) after = true;
  }
  return rest + "}";
}

std::string_view without_padding(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The layout the writer makes of a log with nothing before "posted_skus": its entries are
// taken one by one into the set, never all held as text or documents.
Fast read_plain_layout(int fd, LogContents& contents, LogRead& outcome, int& error) {
  Window window(fd);
  if (!window.reach(PLAIN_START.size())) return error = errno, Fast::failed;
  if (window.available() < PLAIN_START.size() ||
      std::string_view(window.data(), PLAIN_START.size()) != PLAIN_START) {
    return Fast::not_this_layout;
  }
  window.advance(PLAIN_START.size());
  struct stat st {};
  if (::fstat(fd, &st) == 0)
    contents.posted.reserve_for_log_bytes(static_cast<std::uint64_t>(st.st_size));
  contents.entries_begin = window.offset();
  std::string decoded;
  if (!window.reach(1)) return error = errno, Fast::failed;
  bool first = true;
  while (window.available() > 0 && !(first && *window.data() == ']')) {
    if (*window.data() != '"') return Fast::not_this_layout;
    // The closing quote: the first one not escaped. Only printable ASCII may come before it.
    std::size_t length = 1;
    bool escaped = false, has_escape = false;
    for (;; ++length) {
      if (length == window.available()) {
        if (!window.reach(length + 1)) return error = errno, Fast::failed;
        if (length == window.available()) return Fast::not_this_layout;
      }
      const auto c = static_cast<unsigned char>(window.data()[length]);
      if (c < 0x20 || c > 0x7E) return Fast::not_this_layout;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = has_escape = true;
      } else if (c == '"') {
        break;
      }
    }
    const std::string_view quoted(window.data() + 1, length - 1);
    if (has_escape) {
      if (!decode_canonical(quoted, decoded)) return Fast::not_this_layout;
      contents.posted.add(decoded);
    } else {
      contents.posted.add(quoted);
    }
    ++contents.posted_count;
    window.advance(length + 1);
    if (!window.reach(2)) return error = errno, Fast::failed;
    if (window.available() >= 2 && window.data()[0] == ',' && window.data()[1] == ' ') {
      window.advance(2);
      if (!window.reach(1)) return error = errno, Fast::failed;
      first = false;
      continue;
    }
    break;
  }
  if (window.available() == 0 || *window.data() != ']') return Fast::not_this_layout;
  contents.entries_end = window.offset();
  contents.entries_in_file = true;

  // The rest is small in a log of this layout: the other members, "unfinished" and "server".
  std::string text(PLAIN_START);
  for (;;) {
    text.append(window.data(), window.available());
    window.advance(window.available());
    if (!window.reach(BLOCK)) return error = errno, Fast::failed;
    if (window.available() == 0) break;
  }
  contents.file_size = contents.entries_end + (text.size() - PLAIN_START.size());
  auto rest = parse_rest(text);
  if (!rest) return Fast::not_this_layout;
  if (nesting_depth(text) > MAX_LOG_NESTING || !is_log_shape(*rest)) {
    outcome = LogRead::other_shape;
    return Fast::read;
  }
  contents.skeleton = std::move(*rest);
  contents.posted.seal();
  contents.canonical = without_padding(std::string_view(text).substr(PLAIN_START.size())) ==
                       rest_of(contents.skeleton);
  outcome = LogRead::log;
  return Fast::read;
}

// The skeleton of a parsed document (its "posted_skus" empty, in its place) and the text before
// its entries as serialize_log writes it.
std::string start_of(const ordered_json& skeleton) {
  std::string start = "{";
  for (auto it = skeleton.begin(); it != skeleton.end(); ++it) {
    if (it.key() == POSTED_SKUS) return start + serialize_value(it.key()) + ": [";
    start += serialize_value(it.key()) + ": " + serialize_value(it.value()) + ", ";
  }
  return start;
}

// Whether the file at `fd` holds exactly `start`, the entries of `contents`, `rest` and then
// nothing but spaces, compared a block at a time as the entries are made again: the size of the
// entries' text when it does.
std::optional<std::uint64_t> entries_in(int fd, const std::string& start,
                                        const LogContents& contents, const std::string& rest) {
  FileBytes file(fd);
  std::uint64_t compared = 0;
  const auto same = [&](std::string_view expected) {
    for (char c : expected) {
      if (file.peek() != static_cast<unsigned char>(c)) return false;
      file.advance();
    }
    compared += expected.size();
    return true;
  };
  if (!same(start)) return std::nullopt;
  compared = 0;
  if (!contents.write_entries(same)) return std::nullopt;
  const std::uint64_t entries = compared;
  if (!same(rest)) return std::nullopt;
  while (file.peek() == ' ') file.advance();
  if (file.peek() >= 0 || file.error() != 0) return std::nullopt;
  return entries;
}

// The contents of a parsed document that has the log's shape (entries not yet in the set).
void fill_from_document(const ordered_json& doc, LogContents& contents) {
  contents.skeleton = ordered_json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == POSTED_SKUS) {
      contents.skeleton[POSTED_SKUS] = ordered_json::array();
      for (const auto& sku : *it) contents.posted.add(sku.get_ref<const std::string&>());
      contents.posted_count = it->size();
    } else {
      contents.skeleton[it.key()] = it.value();
    }
  }
  contents.posted.seal();
}

}  // namespace

const ordered_json& LogContents::unfinished() const {
  static const ordered_json NONE = ordered_json::object();
  auto found = skeleton.find(UNFINISHED);
  return found == skeleton.end() ? NONE : *found;
}

LogRead read_log(int fd, LogContents& contents, int& error) {
  LogRead outcome = LogRead::log;
  switch (read_plain_layout(fd, contents, outcome, error)) {
    case Fast::read:
      return outcome;
    case Fast::failed:
      return LogRead::failed;
    case Fast::not_this_layout:
      break;
  }
  contents = LogContents{};
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    contents.posted.reserve_for_log_bytes(static_cast<std::uint64_t>(st.st_size));
  }
  FileBytes file(fd);
  LogEvents events(contents);
  // The parser refuses text that is not valid UTF-8, so undecodable and non-JSON logs meet here.
  const bool parsed =
      ordered_json::sax_parse(FileBytes::Iterator(&file), FileBytes::Iterator(nullptr), &events);
  if (file.error() != 0) {
    error = file.error();
    return LogRead::failed;
  }
  if (!parsed) return file.any() ? LogRead::not_json : LogRead::empty;
  ordered_json& doc = events.document();
  if (events.too_deep() || events.odd_entry() || !is_log_shape(doc)) return LogRead::other_shape;
  contents.skeleton = std::move(doc);
  contents.posted.seal();
  const std::string start = start_of(contents.skeleton);
  if (auto entries = entries_in(fd, start, contents, rest_of(contents.skeleton))) {
    contents.canonical = contents.entries_in_file = true;
    contents.entries_begin = start.size();
    contents.entries_end = start.size() + *entries;
    contents.file_size = static_cast<std::uint64_t>(st.st_size);
  }
  return LogRead::log;
}

LogContents contents_of(const ordered_json& doc) {
  LogContents contents;
  fill_from_document(doc, contents);
  return contents;
}

bool LogContents::write_entries(const std::function<bool(std::string_view)>& write,
                                std::size_t piece) const {
  std::string text;
  bool written = true, first = true;
  posted.for_each([&](std::string_view sku) {
    if (!written) return;
    if (!first) text += ", ";
    first = false;
    text += serialize_value(std::string(sku));
    if (text.size() >= piece) {
      written = write(text);
      text.clear();
    }
  });
  return written && (text.empty() || write(text));
}

std::string LogContents::entries_text() const {
  std::string text;
  write_entries([&text](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

}  // namespace morv::records
