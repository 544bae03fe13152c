/*
 * Finds secrets in text even when they are spelled differently, and replaces them with "***". A
 * secret is turned at construction into case-folded characters plus its escaped spellings, while a
 * text is turned into readings whose characters keep the byte range they came from. Searching
 * compares the two and yields byte ranges of the original text, which are all collected before
 * anything is replaced. For an answer from a service, a part of a long secret leaves the whole
 * answer out before masking is tried.
 */
#include "base/secret.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"

namespace morv::base {
namespace {

constexpr std::size_t MIN_MASKABLE = 4;
constexpr std::size_t MIN_GUARDED = 12;
constexpr std::size_t PART = 8;
constexpr std::size_t HINT_MAX = 10;
// One past the last Unicode code point. A byte that is not UTF-8 is stored as this plus its value,
// so a stray 0xE9 becomes 0x1100E9 and does not match the letter U+00E9.
constexpr char32_t NOT_UTF8 = 0x110000;

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// A character as it is compared: letter case folded, "+" (a space in a form) as a space.
char32_t comparable(char32_t c) {
  if (c == '+') return ' ';
  if (c >= NOT_UTF8) return c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Gives one character for each one read, so an index into the result is also an index into
// `reading`; Secret::find needs this to get back to bytes.
std::u32string comparable(const Reading& reading) {
  std::u32string out;
  out.reserve(reading.size());
  for (const ReadCharacter& c : reading) out += comparable(c.value);
  return out;
}

// Each range of `text` replaced by "***"; overlapping ones are hidden as one.
void hide(std::string& text, Ranges ranges) {
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = 0; k < ranges.size();) {
    // Ranges (0,5) and (3,9) become one "***" for bytes 0 to 8. Ranges that only touch, such as
    // (0,8) and (8,16), stay apart and give "******".
    auto [begin, end] = ranges[k++];
    while (k < ranges.size() && ranges[k].first < end) end = std::max(end, ranges[k++].second);
    out.append(text, at, begin - at);
    out += "***";
    at = end;
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// `value` as a JSON string's content: every escape JSON has for it, the characters beyond
// ASCII as \uXXXX (surrogate pairs beyond the first plane) when `ascii`, "/" as "\/" when
// `slash`. Letter case of the hex digits does not matter: the search folds it.
std::string json_spelling(const std::string& value, bool ascii, bool slash) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  const auto escape = [&out](char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 15];
  };
  for (const Utf8Step& step : Utf8Walk(value)) {
    const char32_t c = step.value;
    if (!step.is_utf8()) {
      out += static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '/' && slash) {
      out += "\\/";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || (ascii && c >= 0x80)) {
      if (c >= 0x10000) {
        escape(0xD800 + ((c - 0x10000) >> 10));
        escape(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        escape(c);
      }
    } else {
      out += step.bytes;
    }
  }
  return out;
}

// `value` percent-encoded: every byte but the unreserved ones as %XX.
std::string percent_spelling(std::string_view value) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char, since a negative value would be undefined in isalnum and would index
  // HEX out of bounds.
  for (unsigned char c : value) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace

Secret::Secret(std::string value) : value_(std::move(value)) {
  for (const Utf8Step& step : Utf8Walk(value_)) {
    code_points_.push_back(comparable(step.is_utf8() ? step.value : NOT_UTF8 + step.value));
  }
  const std::u32string whole(code_points_.begin(), code_points_.end());
  for (const std::string& spelling :
       {json_spelling(value_, true, false), json_spelling(value_, true, true),
        json_spelling(value_, false, false), json_spelling(value_, false, true),
        percent_spelling(value_)}) {
    std::u32string comparable_spelling;
    for (const Utf8Step& step : Utf8Walk(spelling)) {
      comparable_spelling += comparable(step.is_utf8() ? step.value : NOT_UTF8 + step.value);
    }
    // A secret such as "hunter22" is spelled the same in all five ways and adds nothing here;
    // otherwise each distinct spelling is kept once.
    if (comparable_spelling != whole &&
        std::find(spellings_.begin(), spellings_.end(), comparable_spelling) == spellings_.end()) {
      spellings_.push_back(std::move(comparable_spelling));
    }
  }
}

std::string Secret::hint() const {
  const std::size_t shown = std::min(HINT_MAX, code_points_.size() / 2);
  return std::string(utf8_prefix(value_, shown)) + "...";
}

bool Secret::maskable() const { return code_points_.size() >= MIN_MASKABLE; }

bool Secret::guarded_in_parts() const { return code_points_.size() >= MIN_GUARDED; }

void Secret::find(const std::vector<Reading>& readings, Ranges& ranges) const {
  if (!maskable()) return;
  const std::u32string_view whole(code_points_.data(), code_points_.size());
  for (const Reading& reading : readings) {
    const std::u32string text = comparable(reading);
    const auto find_all = [&](std::u32string_view spelled) {
      // Advancing by one also finds overlapping matches: "abab" in "ababab" matches at 0 and 2,
      // and hide joins them. The maskable() check above rules out an empty `spelled`, which the `-
      // 1` below relies on.
      for (std::size_t at = text.find(spelled); at != std::u32string::npos;
           at = text.find(spelled, at + 1)) {
        ranges.emplace_back(reading[at].begin, reading[at + spelled.size() - 1].end);
      }
    };
    find_all(whole);
    for (const std::u32string& spelling : spellings_) find_all(spelling);
  }
}

bool Secret::partly_in(const std::vector<Reading>& readings) const {
  if (!guarded_in_parts()) return false;
  std::unordered_set<std::u32string_view> parts;
  // A secret of 21 characters gives 14 overlapping windows. The views point into code_points_, so
  // nothing is copied.
  for (std::size_t k = 0; k + PART <= code_points_.size(); ++k) {
    parts.insert(std::u32string_view(code_points_.data() + k, PART));
  }
  for (const Reading& reading : readings) {
    const std::u32string text = comparable(reading);
    for (std::size_t k = 0; k + PART <= text.size(); ++k) {
      if (parts.count(std::u32string_view(text.data() + k, PART)) != 0) return true;
    }
  }
  return false;
}

void Secret::mask(std::string& text) const {
  if (!maskable() || text.empty()) return;
  Ranges ranges;
  find(echo_readings(text), ranges);
  hide(text, std::move(ranges));
}

void SecretList::add(std::string value) {
  // An empty secret would never be maskable, and shown() would then leave out every answer.
  if (!value.empty()) secrets_.emplace_back(std::move(value));
}

bool SecretList::all_maskable() const {
  return std::all_of(secrets_.begin(), secrets_.end(),
                     [](const Secret& s) { return s.maskable(); });
}

std::size_t SecretList::longest() const {
  std::size_t longest = 0;
  for (const auto& s : secrets_) longest = std::max(longest, s.value().size());
  return longest;
}

void SecretList::mask(std::string& text) const {
  if (secrets_.empty() || text.empty()) return;
  Ranges ranges;
  const std::vector<Reading> readings = echo_readings(text);
  // All secrets are searched in the unchanged text, so the ranges stay valid and the order of
  // secrets does not matter: "token-1234" and "token-1234-long" found at the same place merge into
  // one "***", with no "-long" left behind.
  for (const Secret& s : secrets_) s.find(readings, ranges);
  hide(text, std::move(ranges));
}

std::string SecretList::shown(std::string_view body) const {
  if (!all_maskable()) return LEFT_OUT_SHORT_SECRET;
  std::string text(body);
  if (secrets_.empty() || text.empty()) return text;
  const std::vector<Reading> readings = echo_readings(text);
  for (const Secret& s : secrets_) {
    if (s.partly_in(readings)) return LEFT_OUT_PART_OF_SECRET;
  }
  Ranges ranges;
  // Secrets of 4 to 11 characters pass the part check unexamined and are masked here.
  for (const Secret& s : secrets_) s.find(readings, ranges);
  hide(text, std::move(ranges));
  return text;
}

}  // namespace morv::base
