#pragma once

#include <cstddef>
#include <iterator>

namespace morv::base {

// A source of bytes read one at a time as an input iterator, so that a JSON parser reads it
// without the text ever being held whole. `Source` gives `int peek()` (the byte at hand),
// `void advance()` and `bool ends()` (no byte is handed out here: the end of the file, of a line,
// or of a limit). Every iterator stands at the source's one position; the end iterator (no
// source) equals any that stands where the source ends.
template <class Source>
class ByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit ByteIterator(Source* source) : source_(source) {}
  char operator*() const { return static_cast<char>(source_->peek()); }
  ByteIterator& operator++() {
    source_->advance();
    return *this;
  }
  ByteIterator operator++(int) {
    ByteIterator before = *this;
    source_->advance();
    return before;
  }
  bool operator==(const ByteIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const ByteIterator& other) const { return !(*this == other); }

 private:
  bool at_end() const { return source_ == nullptr || source_->ends(); }
  Source* source_;
};

}  // namespace morv::base
