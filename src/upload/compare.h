#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "csv_input/column_plan.h"
#include "records/journal.h"
#include "service/answer.h"

namespace morv::upload {

// What a blank cell (absent, or an empty text) means in an update.
enum class BlankCells {
  keep,   // nothing: the cell is left out of the comparison and of the update (the default)
  clear,  // "empty": the member is compared as, and set to, the empty text ""
};

// Whether a row's value counts as a blank cell: null (the cell was absent) or "".
bool is_blank(const nlohmann::ordered_json& value);

// Whether a value carries nothing: null, "", or an object whose members all carry nothing. A
// member that is missing is passed as null and so counts as empty too.
bool is_empty_value(const nlohmann::ordered_json& value);

// The one equality of an update, an undo, a claim and a recovery. Two values are equal when
// both are empty (see is_empty_value), or both are plain decimals (-?(0|[1-9][0-9]*)(\.[0-9]+)?
// as a text, or a JSON number) of equal value, compared digit by digit so that no length of
// number rounds ("129", "129.00", 129 and 129.0 are equal; "0129" and "1e2" are texts), or a
// decimal text and a JSON number where the double nearest to the text is that number (a service
// that holds a price as a number holds the double it became), or both are objects equal member
// by member (a member one lacks compared as null), or both are arrays equal element by element,
// or their JSON texts are equal. A text compares by its characters once the spaces and tabs at
// either end are left out (services trim what they store); line breaks inside are compared
// exactly. A missing value is passed as null. Values nested more than 200 levels deep are never
// equal (and never empty): they are not walked.
bool values_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// A value as the plan's "old → new" line shows it: a text quoted as JSON (escapes as JSON has
// them), a number as written, an object or array as compact JSON, null (a missing value too) as
// NO_VALUE.
inline constexpr const char* NO_VALUE = "(none)";
std::string format_value(const nlohmann::ordered_json& value);

// One member of post_data that the update changes.
struct MemberChange {
  std::string member;
  nlohmann::ordered_json old_value;  // as the lookup returned it (never missing: see compare_row)
  nlohmann::ordered_json new_value;  // as it is sent
};

// One place of the extra-content document that the update changes, named by the header's
// column ("kiv:link:en"). Old is what the service's document holds there (null when nothing).
// Where the row's object replaces a plain value the service holds, the change is the whole key
// ("kiv:link": "x" → {"en": "u"}) rather than one per member.
struct KivChange {
  std::string column;
  nlohmann::ordered_json old_value;
  nlohmann::ordered_json new_value;
};

// The header names of a file's extra-content columns, by the place each fills in the document:
// the column whose value the row mapping uses (the last of names that differ only in case).
// Built once per file from its ColumnPlan.
class KivColumns {
 public:
  KivColumns() = default;
  explicit KivColumns(const csv_input::ColumnPlan& plan);

  // The column for document[key] (no sub-key) or document[key][sub_key] (which may be "", as
  // in "kiv:link:"); "kiv:KEY" or "kiv:KEY:SUB" when the plan has none.
  std::string name(std::string_view key,
                   std::optional<std::string_view> sub_key = std::nullopt) const;

 private:
  // "key" or "key:sub" (keys hold no ":") → the column's header name.
  std::unordered_map<std::string, std::string> names_;
};

// A row compared with the product the service holds.
struct RowComparison {
  // The members that differ, in post_data's order.
  std::vector<MemberChange> changes;
  // The PATCH body: exactly the changed members with their new values (empty object: nothing).
  nlohmann::ordered_json patch = nlohmann::ordered_json::object();
  // Members of the row the lookup does not return, or returns as an object or an array: neither
  // compared nor sent. In post_data's order; the caller warns once per run per name.
  std::vector<std::string> not_compared;
  // The extra-content places that differ, in the row's kiv_data order.
  std::vector<KivChange> kiv_changes;
  // The extra-content document to send; nullopt when the service's equals it. Present exactly
  // when kiv_changes is not empty.
  std::optional<nlohmann::ordered_json> kiv_document;

  bool unchanged() const { return patch.empty() && !kiv_document; }
};

// Compares a mapped row (post_data and kiv_data as map_row builds them: texts or null, kiv_data
// two levels deep at most) with `product` from the lookup by its SKU. "sku" is neither compared
// nor sent. A member the lookup does not return counts as not returned (not_compared), not as
// an empty old value: a write-only or unknown member cannot be compared, and sending it every
// run would keep the product from ever being "unchanged" and leave undo nothing to restore.
//
// The extra-content document is the service's kiv_data (null, or anything other than an object,
// counts as {}) with the row's non-blank values laid over it the way map_row builds them: a
// one-part column replaces what its key holds; a two-part column sets a member of the key's
// object, turning a plain value under the key into a new object first. With BlankCells::clear
// blank cells are laid over too, as "". It is sent when it differs from the service's document
// under values_equal.
RowComparison compare_row(const nlohmann::ordered_json& post_data,
                          const nlohmann::ordered_json& kiv_data,
                          const service::ProductState& product, BlankCells blank,
                          const KivColumns& kiv_columns);

// The line of an update about to be sent: before and after of each changed member, and the
// service's and the new extra-content document when the comparison sends one.
records::JournalEntry update_entry(std::string sku, const service::ProductState& product,
                                   const RowComparison& comparison);

}  // namespace morv::upload
