#include "upload/compare.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "csv_input/kiv.h"
#include "csv_input/lower_case.h"

namespace morv::upload {
namespace {

using Json = nlohmann::ordered_json;

// Deeper values are not walked (a service's document could nest without end): beyond this a
// value is never empty and never equal to another, so it is sent again rather than crash.
constexpr std::size_t MAX_DEPTH = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal as 0.DIGITS × 10^exponent with neither leading nor trailing zeros in DIGITS; zero is
// the empty DIGITS, never negative. Two decimals have equal value exactly when these are equal.
struct Decimal {
  bool negative = false;
  std::string digits;
  long exponent = 0;
  bool operator==(const Decimal& other) const {
    return negative == other.negative && digits == other.digits && exponent == other.exponent;
  }
};

// Reads -?(0|[1-9][0-9]*)(\.[0-9]+)? and, with `exponent_allowed`, a following e[+-]?[0-9]+
// (how a JSON number's text may end). Hand-written: it runs for every compared member.
std::optional<Decimal> parse_decimal(std::string_view text, bool exponent_allowed) {
  std::size_t at = 0;
  Decimal decimal;
  if (at < text.size() && text[at] == '-') {
    decimal.negative = true;
    ++at;
  }
  const std::size_t int_start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  const std::size_t int_length = at - int_start;
  if (int_length == 0 || (int_length > 1 && text[int_start] == '0')) return std::nullopt;
  std::string digits(text.substr(int_start, int_length));
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction_start = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == fraction_start) return std::nullopt;
    digits.append(text.substr(fraction_start, at - fraction_start));
  }
  long exponent = static_cast<long>(int_length);
  if (exponent_allowed && at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool down = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) down = text[at++] == '-';
    const std::size_t power_start = at;
    long power = 0;
    for (; at < text.size() && is_digit(text[at]) && at - power_start < 6; ++at) {
      power = power * 10 + (text[at] - '0');
    }
    if (at == power_start) return std::nullopt;
    exponent += down ? -power : power;
  }
  if (at != text.size()) return std::nullopt;

  std::size_t leading = digits.find_first_not_of('0');
  if (leading == std::string::npos) return Decimal{};  // zero, "-0.00" included
  digits.erase(digits.find_last_not_of('0') + 1);
  digits.erase(0, leading);
  decimal.exponent = exponent - static_cast<long>(leading);
  decimal.digits = std::move(digits);
  return decimal;
}

// A text as it compares: without the spaces and tabs at either end, which services trim from
// what they store ("Chair " held as "Chair"). Line breaks are part of the value.
std::string_view trimmed(const Json& text) {
  std::string_view view = text.get_ref<const std::string&>();
  const std::size_t first = view.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return view.substr(first, view.find_last_not_of(" \t") - first + 1);
}

// A text that is a plain decimal, or a number (integers exactly as parsed; a double as the
// shortest text that reads back as it, which may carry an exponent).
std::optional<Decimal> decimal_of(const Json& value) {
  if (value.is_string()) return parse_decimal(trimmed(value), false);
  if (value.is_number()) return parse_decimal(value.dump(), true);
  return std::nullopt;
}

// Whether the double nearest to the decimal `text` is exactly `number`: a service that holds the
// member as a number holds that double (a 17-digit price comes back as the double it became).
bool nearest_double_is(std::string_view text, const Json& number) {
  double value = 0;
  // from_chars, not strtod: the decimal point must not follow the locale.
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return false;
  if (number.is_number_float()) return value == number.get<double>();
  // An integer: the double must be that integer, exactly.
  constexpr double TWO_TO_63 = 9223372036854775808.0;
  if (number.is_number_unsigned()) {
    const auto n = number.get<std::uint64_t>();
    return value >= 0 && value < 2 * TWO_TO_63 && static_cast<std::uint64_t>(value) == n &&
           static_cast<double>(n) == value;
  }
  const auto n = number.get<std::int64_t>();
  return value >= -TWO_TO_63 && value < TWO_TO_63 && static_cast<std::int64_t>(value) == n &&
         static_cast<double>(n) == value;
}

bool empty_at(const Json& value, std::size_t depth) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (!value.is_object() || depth >= MAX_DEPTH) return false;
  for (const auto& member : value) {
    if (!empty_at(member, depth + 1)) return false;
  }
  return true;
}

bool equal_at(const Json& a, const Json& b, std::size_t depth) {
  if (depth >= MAX_DEPTH) return false;
  if (empty_at(a, depth) && empty_at(b, depth)) return true;
  if (auto da = decimal_of(a)) {
    if (auto db = decimal_of(b)) {
      if (*da == *db) return true;
      if (a.is_string() && b.is_number()) return nearest_double_is(trimmed(a), b);
      if (b.is_string() && a.is_number()) return nearest_double_is(trimmed(b), a);
      return false;
    }
  }
  if (a.is_string() && b.is_string()) return trimmed(a) == trimmed(b);
  static const Json NONE;
  if (a.is_object() && b.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (!equal_at(*it, other != b.end() ? *other : NONE, depth + 1)) return false;
    }
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (!a.contains(it.key()) && !empty_at(*it, depth + 1)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_at(a[i], b[i], depth + 1)) return false;
    }
    return true;
  }
  // What is left are booleans, and values of different kinds: equal as JSON only when both are
  // the same boolean (a text "true" is not the boolean).
  return a.is_boolean() && b.is_boolean() && a.get<bool>() == b.get<bool>();
}

std::string place(std::string_view key, std::optional<std::string_view> sub_key) {
  std::string at(key);
  if (sub_key) at.append(":").append(*sub_key);
  return at;
}

}  // namespace

bool is_blank(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

bool is_empty_value(const Json& value) { return empty_at(value, 0); }

bool values_equal(const Json& a, const Json& b) { return equal_at(a, b, 0); }

std::string format_value(const Json& value) {
  if (value.is_null()) return NO_VALUE;
  // A text of printable ASCII without a quote or a backslash is written by JSON as it is, in
  // quotes: said so here, since a plan shows every changed value and the serializer's set-up
  // costs more than the text.
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    });
    if (plain) return '"' + text + '"';
  }
  // Texts are shown as JSON writes them: quoted, control characters escaped, so a value can
  // neither end the line early nor drive the terminal.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

KivColumns::KivColumns(const csv_input::ColumnPlan& plan) {
  for (const auto& name : plan.kiv_fields()) {
    auto parts = csv_input::kiv_parts(name);
    if (parts.size() == 1) {
      names_[place(csv_input::lower_case(parts[0]), std::nullopt)] = name;
    } else if (parts.size() == 2) {
      names_[place(csv_input::lower_case(parts[0]), csv_input::lower_case(parts[1]))] = name;
    }
  }
}

std::string KivColumns::name(std::string_view key, std::optional<std::string_view> sub_key) const {
  std::string at = place(key, sub_key);
  auto found = names_.find(at);
  return found != names_.end() ? found->second : "kiv:" + at;
}

RowComparison compare_row(const Json& post_data, const Json& kiv_data,
                          const service::ProductState& product, BlankCells blank,
                          const KivColumns& kiv_columns) {
  RowComparison result;
  // The value a cell stands for in the update; nullopt when it is left out.
  auto laid_value = [blank](const Json& cell) -> std::optional<Json> {
    if (!is_blank(cell)) return cell;
    if (blank == BlankCells::keep) return std::nullopt;
    return Json("");
  };

  std::unordered_map<std::string_view, const Json*> returned;
  returned.reserve(product.members.size());
  for (auto it = product.members.begin(); it != product.members.end(); ++it) {
    returned.emplace(it.key(), &*it);
  }
  for (auto it = post_data.begin(); it != post_data.end(); ++it) {
    const std::string& member = it.key();
    if (member == "sku") continue;  // the product was found by it
    auto found = returned.find(member);
    if (found == returned.end() || found->second->is_structured()) {
      result.not_compared.push_back(member);
      continue;
    }
    std::optional<Json> value = laid_value(*it);
    if (!value || values_equal(*found->second, *value)) continue;
    result.patch[member] = *value;
    result.changes.push_back({member, *found->second, std::move(*value)});
  }

  // The service's document with the row laid over it; each place the row fills is compared
  // with what the service holds there.
  static const Json NONE;
  static const Json NO_DOCUMENT = Json::object();
  const Json& base = product.kiv_data.is_object() ? product.kiv_data : NO_DOCUMENT;
  Json document = base;
  for (auto it = kiv_data.begin(); it != kiv_data.end(); ++it) {
    const std::string& key = it.key();
    auto held = base.find(key);
    const Json& old = held != base.end() ? *held : NONE;
    if (!it->is_object()) {
      std::optional<Json> value = laid_value(*it);
      if (!value) continue;
      if (!values_equal(old, *value)) {
        result.kiv_changes.push_back({kiv_columns.name(key), old, *value});
      }
      document[key] = std::move(*value);
      continue;
    }
    // A two-part column's map. A plain value the service holds under the key gives way to an
    // object, shown as one change of the whole key rather than one per member.
    const bool replaces_plain = !old.is_object() && !is_empty_value(old);
    Json* target = nullptr;
    for (auto sub = it->begin(); sub != it->end(); ++sub) {
      std::optional<Json> value = laid_value(*sub);
      if (!value) continue;
      if (!target) {
        target = &document[key];
        if (!target->is_object()) *target = Json::object();
      }
      if (!replaces_plain) {
        const Json* was = &NONE;
        if (auto member = old.find(sub.key()); old.is_object() && member != old.end()) {
          was = &*member;
        }
        if (!values_equal(*was, *value)) {
          result.kiv_changes.push_back({kiv_columns.name(key, sub.key()), *was, *value});
        }
      }
      (*target)[sub.key()] = std::move(*value);
    }
    if (target && replaces_plain) {
      result.kiv_changes.push_back({kiv_columns.name(key), old, *target});
    }
  }
  if (!values_equal(document, base)) result.kiv_document = std::move(document);
  return result;
}

records::JournalEntry update_entry(std::string sku, const service::ProductState& product,
                                   const RowComparison& comparison) {
  records::JournalEntry entry{std::move(sku), product.id};
  for (const auto& change : comparison.changes) {
    entry.before[change.member] = change.old_value;
    entry.after[change.member] = change.new_value;
  }
  if (comparison.kiv_document) {
    entry.kiv_before = product.kiv_data;
    entry.kiv_after = *comparison.kiv_document;
  }
  return entry;
}

}  // namespace morv::upload
