#include "base/secret.h"

#include <unicode/uchar.h>

#include <algorithm>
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
constexpr char32_t NOT_UTF8 = 0x110000;

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// A character as it is compared: letter case folded, "+" (a space in a form) as a space.
char32_t comparable(char32_t c) {
  if (c == '+') return ' ';
  if (c >= NOT_UTF8) return c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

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
    auto [begin, end] = ranges[k++];
    while (k < ranges.size() && ranges[k].first < end) end = std::max(end, ranges[k++].second);
    out.append(text, at, begin - at);
    out += "***";
    at = end;
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

Secret::Secret(std::string value) : value_(std::move(value)) {
  for (const Utf8Step& step : Utf8Walk(value_)) {
    code_points_.push_back(comparable(step.is_utf8() ? step.value : NOT_UTF8 + step.value));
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
    for (std::size_t at = text.find(whole); at != std::u32string::npos;
         at = text.find(whole, at + 1)) {
      ranges.emplace_back(reading[at].begin, reading[at + whole.size() - 1].end);
    }
  }
}

bool Secret::partly_in(const std::vector<Reading>& readings) const {
  if (!guarded_in_parts()) return false;
  std::unordered_set<std::u32string_view> parts;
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
  for (const Secret& s : secrets_) s.find(readings, ranges);
  hide(text, std::move(ranges));
  return text;
}

}  // namespace morv::base
