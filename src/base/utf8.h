#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace morv::base {

// One step through UTF-8 text: a well-formed code point and its bytes, or one byte that is not
// UTF-8. A byte that is not UTF-8 stands alone: a bad or cut-off sequence never takes the bytes
// after its first one with it, so they are looked at again as steps of their own.
struct Utf8Step {
  enum class Kind : unsigned char {
    code_point,  // `bytes` is one well-formed code point, `value` its number
    not_utf8,    // `bytes` is one byte that no well-formed sequence can start or hold
    cut_off,     // `bytes` is the first byte of a sequence the text ends too early to complete
  };

  std::string_view bytes;  // 1 to 4 bytes of the text
  char32_t value = 0;      // the code point, or the byte's own value when it is not UTF-8
  Kind kind = Kind::code_point;

  bool is_utf8() const { return kind == Kind::code_point; }
};

// The step at the start of `text` (which must not be empty). Well-formed means no overlong
// form, no surrogate and nothing past U+10FFFF.
Utf8Step utf8_step(std::string_view text);

// Steps through text code point by code point, a byte that is not UTF-8 as a step of its own:
//   for (const Utf8Step& step : Utf8Walk(text)) ...
class Utf8Walk {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Utf8Step;
    using difference_type = std::ptrdiff_t;
    using pointer = const Utf8Step*;
    using reference = const Utf8Step&;

    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) { load(); }
    const Utf8Step& operator*() const { return step_; }
    const Utf8Step* operator->() const { return &step_; }
    Iterator& operator++() {
      rest_.remove_prefix(step_.bytes.size());
      load();
      return *this;
    }
    // Iterators are equal when they stand at the same place of the same text (the end: none).
    bool operator==(const Iterator& other) const { return rest_.data() == other.rest_.data(); }
    bool operator!=(const Iterator& other) const { return !(*this == other); }

   private:
    void load() {
      if (rest_.empty()) {
        rest_ = {};
      } else {
        step_ = utf8_step(rest_);
      }
    }
    std::string_view rest_;
    Utf8Step step_;
  };

  explicit Utf8Walk(std::string_view text) : text_(text) {}
  Iterator begin() const { return Iterator(text_); }
  Iterator end() const { return Iterator(); }

 private:
  std::string_view text_;
};

// The number of steps of a walk through `text`: its code points, each byte that is not UTF-8
// counted as one.
std::size_t utf8_length(std::string_view text);

// The first `count` steps of `text` (all of it when it has fewer), never cutting a code point.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Appends the UTF-8 bytes of `code_point` (at most U+10FFFF) to `out`.
void append_utf8(char32_t code_point, std::string& out);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The length of the longest well-formed prefix of `bytes`. When it stops short, `invalid` tells
// whether it met a bad sequence (true) or only a sequence cut off by the end of `bytes` (false).
std::size_t utf8_valid_prefix(const char* bytes, std::size_t size, bool& invalid);

}  // namespace morv::base
