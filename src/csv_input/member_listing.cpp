/*
 * Turns a column plan into one to three lines of text. Record positions tie the passes together:
 * the passes over the plan's slots put each position they use into one set, and the last pass
 * reports the header positions missing from it, so it must run after them.
 */
#include "csv_input/member_listing.h"

#include <fmt/format.h>

#include <set>

#include "base/text.h"

namespace morv::csv_input {
namespace {

void append(std::string& list, const std::string& item) {
  list += (list.empty() ? "" : ", ") + item;
}

}  // namespace

std::vector<std::string> member_lines(const Header& header, const ColumnPlan& plan) {
  // The header name each record position carries.
  const std::vector<std::string>& names = header.names();
  std::set<std::size_t> sent;

  std::string members;
  for (const ColumnPlan::Slot& slot : plan.post_slots()) {
    sent.insert(slot.value_index);
    // Both notes can apply, as in "price (column Price, decimal comma)".
    std::string notes;
    const std::string& column = names[slot.value_index];
    if (column != slot.key) append(notes, "column " + base::printable(column));
    if (plan.decimal_comma_at(slot.value_index)) append(notes, "decimal comma");
    append(members, base::printable(slot.key) + (notes.empty() ? "" : " (" + notes + ")"));
  }
  // Added even when no member is listed, unlike the two lines below.
  std::vector<std::string> lines{"Members sent: " + members};

  std::string kiv;
  for (const ColumnPlan::KivSlot& slot : plan.kiv_slots()) {
    // A map slot's positions come from its members; its own value_index is not read.
    if (!slot.is_map) {
      sent.insert(slot.value_index);
      append(kiv, base::printable(slot.key));
      continue;
    }
    std::string keys;
    for (const ColumnPlan::Slot& member : slot.map) {
      sent.insert(member.value_index);
      append(keys, base::printable(member.key));
    }
    append(kiv, fmt::format("{} ({})", base::printable(slot.key), keys));
  }
  if (!kiv.empty()) lines.push_back("KIV members sent: " + kiv);

  std::string unsent;
  for (std::size_t position = 0; position < names.size(); ++position) {
    if (sent.count(position) != 0) continue;
    // The plan is looked up by header entry, not by record position, hence the conversion.
    const PlannedColumn& column = plan.column(header.entry_of(position));
    // Stays empty for the key "image", unless the column is extra content, which is tested first.
    std::string why;
    if (column.is_kiv) {
      why = " (a later extra-content column takes its place)";
    } else if (column.key != "image") {
      why = fmt::format(" (a later column is sent as \"{}\")", base::printable(column.key));
    }
    append(unsent, base::printable(names[position]) + why);
  }
  if (!unsent.empty()) lines.push_back("Columns never sent: " + unsent);
  return lines;
}

}  // namespace morv::csv_input
