#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/spool_file.h"
#include "csv_input/column_renames.h"
#include "service/answer.h"
#include "service/product_id.h"
#include "upload/export_findings.h"

namespace morv::upload {

// The catalogue as a CSV file in the import's format, a product a row, so that the file imports
// back as it was. The header is "sku", "name", the other members in the order first met, then
// "kiv:KEY" for each plain kiv value and "kiv:KEY:SUB" for each member of a kiv object, in the
// order first met. Texts are written as they are, numbers as their JSON text (without an
// exponent), true and false as such, null and what a product lacks as an empty cell; a member
// held as an object or a list, and a kiv value deeper than two levels or a list, as its JSON
// text. A value whose name no column of the import can carry is left out: a name that is empty,
// begins with "kiv:" or lower-cases to "sku" or "name" without being it (the import would
// refuse the header), a kiv key that is empty or holds ":", a kiv member that holds ":".
// Fields are quoted as append_csv_field says; rows end with "\n".
//
// With the renames an import is to read the file with (a profile's columns, FROM=TO), a column
// the import would name TO is written under FROM, so the file loads back under the same
// renames; a value whose own name is a FROM but no TO (the import would rename it) is left out.
//
// Since the header needs every member, the rows wait in a spool beside the target (base::
// SpoolFile) until the last one is added; memory holds the columns, not the rows. What would
// not come back the same way is counted in findings().
class ExportTable {
 public:
  // Rows for the file `target` (as the user named it), fields separated by `delimiter`. A spool
  // that cannot be made beside it: RunAborted(1) naming the target and the reason.
  ExportTable(std::string target, char delimiter, const csv_input::ColumnRenames& renames = {});

  // The product as the next row. A spool that cannot be written: RunAborted(1).
  void add(const service::ProductState& product);
  // The same for a product seen where a page's reading holds it: the same row, the same findings
  // as for the ProductState it stands for.
  void add(const service::ListedProduct& product);
  std::size_t rows() const { return rows_; }
  // What was found in the rows added so far.
  ExportFindings findings() const;

  // Writes the file: a UTF-8 byte-order mark when `bom`, the header, then the rows in the
  // order added, through a temporary beside the target that takes its name when complete (a
  // link to it stays a link). A failure: RunAborted(1) saying nothing was written, the target
  // as it was.
  void write(bool bom);
  // After write(), the rows in the file's order: its row number (1 for the row after the header),
  // SKU and id.
  void each_row(const std::function<void(std::size_t row, std::string_view sku,
                                         const service::ProductId& id)>& visit) const;

 private:
  // A column's place, or none: the value is left out.
  using Place = std::optional<std::size_t>;
  // What the names of an object stood for in the product before, by their place in it: a
  // catalogue's products mostly give the same names in the same order, so a name is looked up
  // in the maps only where it differs from the one before (what a name stands for never changes
  // once it is met).
  template <class Slot>
  class Recent {
   public:
    // The slot of `name` when the product before gave it at `at`; null otherwise.
    const Slot* find(std::size_t at, std::string_view name) const {
      return at < names_.size() && names_[at].first == name ? &names_[at].second : nullptr;
    }
    void keep(std::size_t at, std::string_view name, Slot slot) {
      if (at >= names_.size()) names_.resize(at + 1);
      names_[at].first.assign(name);
      names_[at].second = slot;
    }

   private:
    std::vector<std::pair<std::string, Slot>> names_;
  };
  // A kiv key's columns: its plain value's, and its members'.
  struct KivKey {
    bool usable = true;
    Place value;
    std::unordered_map<std::string, Place> members;
    bool plain = false, object = false;  // the forms it had so far
    bool both_told = false;
    bool value_left_out = false;  // its plain value's column is renamed away
    Recent<Place> recent_members;
  };
  // One cell of the row being made: its column and its bytes, quoted, in cells_.
  struct Cell {
    std::size_t column;
    std::size_t begin, end;
  };

  Place member_column(const std::string& name);
  Place kiv_column(KivKey& key, const std::string& key_name, const std::string* member);
  // The value's cell text, counted in the findings: `kiv` says whether it stands in the kiv
  // document (and so is no member).
  void add_cell(std::vector<Cell>& cells, std::size_t column, const service::JsonView& value,
                bool kiv);
  void add_kiv(const service::JsonView& kiv_data);
  // The cells of `cells`, ordered by column, joined with the gaps as empty cells; how many.
  std::uint32_t join(std::vector<Cell>& cells, std::string& out) const;
  [[noreturn]] void fail_spool(const std::error_code& error) const;
  // Whether the import reads the column of `name` back under it: written under the FROM that is
  // renamed to it, or under its own name when no rename takes that away.
  bool kept_by_renames(const std::string& name) const {
    return written_as_.count(name) != 0 || renamed_away_.count(name) == 0;
  }
  // Counts a kiv column whose key or member (may be null) the import lower-cases to another.
  void check_case(const std::string& column_name, const std::string& key,
                  const std::string* member);

  std::string target_;
  std::string resolved_;  // the file the target's links lead to
  char delimiter_;
  std::unordered_map<std::string, std::string> written_as_;  // TO -> FROM, the header's name
  std::unordered_set<std::string> renamed_away_;             // every FROM
  base::SpoolFile spool_;
  std::size_t rows_ = 0;
  ExportFindings findings_;  // all but what findings() works out at the end

  std::vector<std::string> member_names_{"sku", "name"};
  std::unordered_map<std::string, Place> member_at_;
  // By member column: one the import drops; how many rows have a value there (null counts);
  // whether a value there was a number.
  std::vector<bool> image_columns_{false, false};
  std::vector<std::size_t> present_{0, 0};
  std::vector<bool> numeric_{false, false};
  std::vector<std::string> kiv_names_;
  std::unordered_map<std::string, KivKey> kiv_keys_;

  // The row being made, reused from row to row.
  std::string cells_;
  std::vector<Cell> member_cells_, kiv_cells_;
  std::string member_text_, kiv_text_, record_;
  // Names looked up in the maps above, their room reused.
  std::string member_name_, kiv_key_name_, kiv_member_name_;
  Recent<Place> recent_members_;
  Recent<KivKey*> recent_kiv_keys_;
};

}  // namespace morv::upload
