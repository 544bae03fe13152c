#include "base/secret.h"

#include <algorithm>

#include "base/utf8.h"

namespace morv::base {
namespace {

constexpr std::size_t MIN_MASKABLE = 4;
constexpr std::size_t HINT_MAX = 10;

// What is matched for one step of a walk through text: the code point, or for a byte that is
// not UTF-8 its value plus 0x110000, so it can only ever match itself.
char32_t matched_value(const Utf8Step& step) {
  return step.is_utf8() ? step.value : 0x110000 + step.value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int digit = hex_value(text[at + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void utf8_of(char32_t cp, std::string& out) {
  if (cp >= 0x110000) {
    out += static_cast<char>(cp - 0x110000);
  } else {
    append_utf8(cp, out);
  }
}

// The lengths of every way `cp` may be spelled at `at` in `text`.
void spellings(std::string_view text, std::size_t at, char32_t cp, std::vector<std::size_t>& out) {
  out.clear();
  std::string raw;
  utf8_of(cp, raw);
  if (text.compare(at, raw.size(), raw) == 0) out.push_back(raw.size());
  // Percent-encoded, byte by byte (either case), "+" for a space.
  {
    std::size_t p = at;
    bool ok = true;
    for (char byte : raw) {
      if (p + 3 <= text.size() && text[p] == '%' && hex_value(text[p + 1]) >= 0 &&
          hex_value(text[p + 2]) >= 0 &&
          hex_value(text[p + 1]) * 16 + hex_value(text[p + 2]) ==
              static_cast<unsigned char>(byte)) {
        p += 3;
      } else {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(p - at);
    if (cp == ' ' && at < text.size() && text[at] == '+') out.push_back(1);
  }
  if (at >= text.size() || text[at] != '\\' || cp >= 0x110000) return;
  // JSON escapes.
  char shorthand = cp == '"'    ? '"'
                   : cp == '\\' ? '\\'
                   : cp == '/'  ? '/'
                   : cp == '\n' ? 'n'
                   : cp == '\r' ? 'r'
                   : cp == '\t' ? 't'
                   : cp == '\b' ? 'b'
                   : cp == '\f' ? 'f'
                                : 0;
  if (shorthand != 0 && at + 1 < text.size() && text[at + 1] == shorthand) out.push_back(2);
  if (at + 1 < text.size() && text[at + 1] == 'u') {
    long first = hex4(text, at + 2);
    if (cp < 0x10000 && first == static_cast<long>(cp)) out.push_back(6);
    if (cp >= 0x10000 && first >= 0) {
      const char32_t v = cp - 0x10000;
      const long high = 0xD800 + static_cast<long>(v >> 10);
      const long low = 0xDC00 + static_cast<long>(v & 0x3FF);
      if (first == high && at + 12 <= text.size() && text[at + 6] == '\\' && text[at + 7] == 'u' &&
          hex4(text, at + 8) == low) {
        out.push_back(12);
      }
    }
  }
}

// The length of a spelling of code_points[from..] starting at `at`, or 0 when there is none.
std::size_t match(std::string_view text, std::size_t at, const std::vector<char32_t>& code_points,
                  std::size_t from) {
  if (from == code_points.size()) return 0;
  std::vector<std::size_t> ways;
  spellings(text, at, code_points[from], ways);
  for (std::size_t length : ways) {
    if (from + 1 == code_points.size()) return length;
    std::size_t rest = match(text, at + length, code_points, from + 1);
    if (rest != 0) return length + rest;
  }
  return 0;
}

}  // namespace

Secret::Secret(std::string value) : value_(std::move(value)) {
  for (const Utf8Step& step : Utf8Walk(value_)) code_points_.push_back(matched_value(step));
}

std::string Secret::hint() const {
  const std::size_t shown = std::min(HINT_MAX, code_points_.size() / 2);
  return std::string(utf8_prefix(value_, shown)) + "...";
}

bool Secret::maskable() const { return code_points_.size() >= MIN_MASKABLE; }

void Secret::mask(std::string& text) const {
  if (!maskable()) return;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = match(text, i, code_points_, 0);
    if (length != 0) {
      out += "***";
      i += length;
    } else {
      out += text[i++];
    }
  }
  text = std::move(out);
}

void SecretList::add(std::string value) {
  if (!value.empty()) secrets_.emplace_back(std::move(value));
}

bool SecretList::all_maskable() const {
  return std::all_of(secrets_.begin(), secrets_.end(),
                     [](const Secret& s) { return s.maskable(); });
}

void SecretList::mask(std::string& text) const {
  // Longer secrets first, so one that contains another is hidden whole.
  std::vector<const Secret*> order;
  for (const auto& s : secrets_) order.push_back(&s);
  std::sort(order.begin(), order.end(),
            [](const Secret* a, const Secret* b) { return a->value().size() > b->value().size(); });
  for (const Secret* s : order) s->mask(text);
}

std::size_t SecretList::longest() const {
  std::size_t longest = 0;
  for (const auto& s : secrets_) longest = std::max(longest, s.value().size());
  return longest;
}

}  // namespace morv::base
