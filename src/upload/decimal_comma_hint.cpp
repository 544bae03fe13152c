/*
 * Turns a refused request's answer into one line of advice about a decimal comma. It walks the
 * fields of the service's JSON error object, matches them against the values the row sent, and
 * follows a matching field's post slot back to its column. The first field that passes all the
 * tests gives the text.
 */
#include "upload/decimal_comma_hint.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "csv_input/column_renames.h"

namespace morv::upload {
namespace {

// Searches nested lists too, since a field may carry several messages; an object, number or null
// counts as no match.
bool says_not_a_number(const nlohmann::json& message) {
  if (message.is_array()) {
    for (const auto& part : message) {
      if (says_not_a_number(part)) return true;
    }
    return false;
  }
  return message.is_string() &&
         base::ascii_lower(message.get_ref<const std::string&>()).find("valid number") !=
             std::string::npos;
}

}  // namespace

std::optional<std::string> decimal_comma_hint(const service::Answer& answer,
                                              const nlohmann::ordered_json& post_data,
                                              const csv_input::Header& header,
                                              const csv_input::ColumnPlan& plan) {
  if (answer.status < 400 || answer.status >= 500) return std::nullopt;
  // The body as shown: a short field-error object parses; anything cut or masked does not.
  const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  // Parsing without exceptions turns bad text into a discarded value, which is no object either,
  // so it ends here too.
  if (!body.is_object()) return std::nullopt;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!says_not_a_number(it.value())) continue;
    const auto value = post_data.find(it.key());
    if (value == post_data.end() || !value->is_string() ||
        value->get_ref<const std::string&>().find(',') == std::string::npos) {
      continue;
    }
    for (const auto& slot : plan.post_slots()) {
      if (slot.key != it.key() || plan.decimal_comma_at(slot.value_index)) continue;
      for (std::size_t entry = 0; entry < plan.column_count(); ++entry) {
        // Slot and column are linked by value index: a slot with index 4 takes its name from the
        // first column entry whose index is 4.
        if (plan.column(entry).value_index != slot.value_index) continue;
        const std::string column = base::printable(header.entry_name(entry));
        return fmt::format(
            "The column \"{}\" holds a decimal comma (\"{}\"); add --decimal-comma {} to send its "
            "numbers with a decimal point.",
            column, base::printable(value->get_ref<const std::string&>()),
            csv_input::shell_word(column));
      }
    }
  }
  return std::nullopt;
}

}  // namespace morv::upload
