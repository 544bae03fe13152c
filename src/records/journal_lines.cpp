/*
 * Feeds a file to the JSON parser one line at a time. next() gives the parser an iterator that
 * stops where line_ends() says so; peek() refills the one block buffer, and advance() moves on and
 * counts. What the parser left is then skipped, line break included.
 */
#include "records/journal_lines.h"

#include <cerrno>
#include <iterator>

#include "base/file_io.h"

namespace morv::records {

namespace {
constexpr std::size_t BLOCK = std::size_t{1} << 20;
}  // namespace

JournalLineReader::JournalLineReader(int fd, std::size_t max_line)
    : fd_(fd), max_line_(max_line), block_(BLOCK) {}

int JournalLineReader::peek() {
  if (at_ == end_) {
    if (eof_) return -1;
    const ssize_t n = base::pread_some(fd_, block_.data(), block_.size(), offset_);
    if (n <= 0) {
      if (n < 0) error_ = errno;
      eof_ = true;
      at_ = end_ = 0;
      return -1;
    }
    offset_ += static_cast<std::uint64_t>(n);
    at_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  return static_cast<unsigned char>(block_[at_]);
}

bool JournalLineReader::line_ends() {
  const int c = peek();
  // Strictly more: with a limit of 32, a line of 32 bytes is parsed whole and the 33rd byte ends
  // it.
  return c < 0 || c == '\n' || line_bytes_ > max_line_;
}

bool JournalLineReader::next(JournalLine& line) {
  if (peek() < 0) return false;
  line = JournalLine{};
  line.number = ++number_;
  line_bytes_ = 0;
  line.empty = peek() == '\n';
  if (!line.empty) {
    line.document = nlohmann::ordered_json::parse(Byte(this), Byte(nullptr), nullptr, false);
    // What the parser left of the line (after a fault) is passed over.
    while (!line_ends()) advance();
  }
  line.too_long = line_bytes_ > max_line_;
  if (line.too_long) {
    // The part before the limit may be valid JSON by itself, such as a number cut short.
    line.document = nlohmann::ordered_json::value_t::discarded;
    while (peek() >= 0 && peek() != '\n') advance();
  }
  line.complete = peek() == '\n';
  if (line.complete) advance();
  return error_ == 0;
}

}  // namespace morv::records
