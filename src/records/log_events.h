#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/byte_iterator.h"
#include "base/file_io.h"
#include "records/log_reader.h"

namespace morv::records {

// What the slow way of read_log is made of: a log's file parsed as JSON while it is read, its
// SKUs going into the set without a document of them.

// The file from its first byte, a block at a time, as the JSON parser's input iterator: the
// parser reads it without the text ever being held whole.
class FileBytes {
 public:
  explicit FileBytes(int fd) : fd_(fd), block_(std::size_t{1} << 20) {}

  // -1 at the end (or after a read error: error() tells).
  int peek() {
    if (at_ == end_ && !eof_) {
      const ssize_t n = base::pread_some(fd_, block_.data(), block_.size(), offset_);
      if (n <= 0) {
        if (n < 0) error_ = errno;
        eof_ = true;
      } else {
        offset_ += static_cast<std::uint64_t>(n);
        at_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
    }
    return at_ == end_ ? -1 : static_cast<unsigned char>(block_[at_]);
  }
  void advance() { ++at_; }
  bool any() const { return offset_ > 0; }
  int error() const { return error_; }

  bool ends() { return peek() < 0; }
  // The parser's input iterator over the file.
  using Iterator = base::ByteIterator<FileBytes>;

 private:
  int fd_;
  std::vector<char> block_;
  std::size_t at_ = 0, end_ = 0;
  std::uint64_t offset_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

// The parse's events into a log's contents: every member as a document but the texts of the
// first level's "posted_skus" array, which go into the set (a later "posted_skus" replaces them,
// as a parsed document's would). A document nested deeper than MAX_LOG_NESTING, or an entry that
// is not a text, is noted and not built, while the parse goes on to tell JSON from not JSON.
class LogEvents : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  explicit LogEvents(LogContents& contents) : contents_(contents) {}

  bool too_deep() const { return too_deep_; }
  bool odd_entry() const { return odd_entry_; }
  // The document built: the log's members, its "posted_skus" empty.
  nlohmann::ordered_json& document() { return root_; }

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t&) override;
  bool string(string_t& v) override;
  bool binary(binary_t&) override;
  bool start_object(std::size_t) override;
  bool start_array(std::size_t) override;
  bool end_object() override;
  bool end_array() override;
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override;

 private:
  bool in_posted_at(std::size_t depth) const {
    return posted_depth_ != 0 && depth == posted_depth_;
  }
  bool in_posted() const { return in_posted_at(depth_); }
  // A value where the parse stands: the root, an array's next element, or the last key's slot.
  nlohmann::ordered_json* place(nlohmann::ordered_json&& v);
  bool value(nlohmann::ordered_json&& v);
  bool open(nlohmann::ordered_json&& container, bool posted);
  bool close();

  LogContents& contents_;
  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> stack_;
  nlohmann::ordered_json* slot_ = nullptr;
  std::size_t depth_ = 0;
  std::size_t posted_depth_ = 0;  // the depth inside the "posted_skus" array; 0 outside it
  std::size_t skipping_ = 0;      // containers opened that are not built
  bool pending_posted_ = false;   // the value that comes is the first level's "posted_skus"
  bool seen_posted_ = false;
  bool too_deep_ = false;
  bool odd_entry_ = false;
};

}  // namespace morv::records
