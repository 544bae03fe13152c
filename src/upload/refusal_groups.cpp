/*
 * Turns the refusals of many rows into a short summary. refusal_reason strips a message of its
 * row's own id and SKU, so messages that differ only in these become equal strings.
 * RefusalGroups::add counts rows under status and reason, and lines sorts the groups and words
 * them. Grouping needs exactly equal text, so a raw message naming its SKU would form a group of
 * its own.
 */
#include "upload/refusal_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "service/server_url.h"

namespace morv::upload {
namespace {

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `text` with every occurrence of `part` that no word character touches replaced by `by`.
std::string replace_words(std::string text, const std::string& part, const std::string& by) {
  if (part.empty()) return text;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    const std::size_t end = at + part.size();
    const bool alone = (at == 0 || !word_character(text[at - 1])) &&
                       (end == text.size() || !word_character(text[end]));
    if (!alone) {
      ++at;
      continue;
    }
    text.replace(at, part.size(), by);
    // Steps over the inserted text: "<sku>" holds "sku" between two non-word characters, so a SKU
    // of "sku" would otherwise match forever.
    at += by.size();
  }
  return text;
}

std::string rows_text(const std::set<std::size_t>& rows, std::size_t total) {
  std::string text = rows.size() == 1 ? "row " : "rows ";
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    text += (it == rows.begin() ? "" : ", ") + std::to_string(*it);
  }
  if (total > rows.size()) text += fmt::format(" and {} more", total - rows.size());
  return text;
}

}  // namespace

std::string refusal_reason(std::string_view message, std::string_view sku,
                           const std::optional<service::ProductId>& id) {
  std::string reason(message);
  // The id is replaced before the SKU, so a SKU equal to the id does not claim the path segment.
  if (id) {
    const std::string segment = "/" + service::url_path_segment(id->str()) + "/";
    // The search resumes on the closing slash, 5 into "/<id>/", because that slash may open the
    // next segment: with id 17, "/17/17/" becomes "/<id>/17/" and then "/<id>/<id>/".
    for (std::size_t at = reason.find(segment); at != std::string::npos;
         at = reason.find(segment, at + 5)) {
      reason.replace(at, segment.size(), "/<id>/");
    }
  }
  return replace_words(std::move(reason), base::printable(sku), "<sku>");
}

void RefusalGroups::add(std::size_t row_number, long status, const std::string& reason) {
  Group& group = groups_[{status, reason}];
  if (group.count++ == 0) group.reason = reason;
  group.first_rows.insert(row_number);
  // Dropping the highest row after an insert keeps the lowest five: with 2, 3, 7, 8, 9 held, row 5
  // pushes out 9.
  if (group.first_rows.size() > ROWS_NAMED)
    group.first_rows.erase(std::prev(group.first_rows.end()));
}

std::vector<std::string> RefusalGroups::lines() const {
  std::vector<const Group*> order;
  for (const auto& [key, group] : groups_) order.push_back(&group);
  std::sort(order.begin(), order.end(), [](const Group* a, const Group* b) {
    if (a->count != b->count) return a->count > b->count;
    // Neither set is empty, since add inserts a row into any group it makes.
    return *a->first_rows.begin() < *b->first_rows.begin();
  });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < order.size() && i < REASONS_SHOWN; ++i) {
    const Group& group = *order[i];
    lines.push_back(fmt::format("{} {}: {} ({})", group.count, group.count == 1 ? "row" : "rows",
                                group.reason, rows_text(group.first_rows, group.count)));
  }
  if (order.size() > REASONS_SHOWN) {
    std::size_t rows = 0;
    for (std::size_t i = REASONS_SHOWN; i < order.size(); ++i) rows += order[i]->count;
    lines.push_back(fmt::format("... and {} more reasons ({} rows); see --report.",
                                order.size() - REASONS_SHOWN, rows));
  }
  return lines;
}

}  // namespace morv::upload
