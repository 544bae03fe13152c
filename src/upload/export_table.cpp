/*
 * Turns listed products into a CSV file in two passes, because the header and the number of
 * columns are known only once every product has been added. add() gives each member or kiv value a
 * column, quotes its text into a shared buffer, and appends the joined row, with its SKU and id,
 * to a spool as one counted record. write() then puts out the header and copies the records into a
 * replacement file, adding the empty cells for columns met after a row was spooled. each_row()
 * reads the same spool again to report row numbers and ids. Columns are only ever appended, so a
 * place given to a name holds for every later row.
 */
#include "upload/export_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_replacement.h"
#include "base/run_aborted.h"
#include "csv_input/lower_case.h"
#include "upload/export_cells.h"

namespace morv::upload {
namespace {

using Json = nlohmann::ordered_json;

// Gathered before each write of the file.
constexpr std::size_t BLOCK = 1 << 20;
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// A row as the spool holds it: these counts, then the member cells' text, the kiv cells' text,
// the SKU and the id.
struct RecordHead {
  // The cell counts run up to the last filled column, gaps included, and are not the number of
  // values: cells in columns 0 and 3 give a count of 4. write() subtracts them from the final
  // number of columns to know how many empty cells to add.
  std::uint32_t member_cells = 0;
  std::uint32_t kiv_cells = 0;
  std::uint32_t member_bytes = 0;
  std::uint32_t kiv_bytes = 0;
  std::uint32_t sku_bytes = 0;
  std::uint32_t id_bytes = 0;
  // Keeps whether the id was a number, so that each_row() can rebuild the same kind of ProductId
  // from its text.
  std::uint8_t id_is_number = 0;
};
// Six 4-byte counts and one byte make 25. sizeof(RecordHead) is no substitute, since the struct
// may be padded at its end.
constexpr std::size_t HEAD_BYTES = 6 * sizeof(std::uint32_t) + 1;

// The order of the counts here must match get_head(). They are stored in the machine's own byte
// order, which serves because the spool is read back by the object that wrote it.
void put_head(std::string& out, const RecordHead& head) {
  char bytes[HEAD_BYTES];
  const std::uint32_t counts[] = {head.member_cells, head.kiv_cells, head.member_bytes,
                                  head.kiv_bytes,    head.sku_bytes, head.id_bytes};
  std::memcpy(bytes, counts, sizeof(counts));
  bytes[HEAD_BYTES - 1] = static_cast<char>(head.id_is_number);
  out.append(bytes, HEAD_BYTES);
}

// Copies the bytes out instead of casting the pointer: a record starts wherever the one before it
// ended, so the counts may not be aligned.
RecordHead get_head(const char* bytes) {
  std::uint32_t counts[6];
  std::memcpy(counts, bytes, sizeof(counts));
  RecordHead head;
  head.member_cells = counts[0];
  head.kiv_cells = counts[1];
  head.member_bytes = counts[2];
  head.kiv_bytes = counts[3];
  head.sku_bytes = counts[4];
  head.id_bytes = counts[5];
  head.id_is_number = static_cast<std::uint8_t>(bytes[HEAD_BYTES - 1]);
  return head;
}

// One row read back: views valid until the next read.
struct SpooledRow {
  // The views point into the SpoolReader's buffer, which fill() may shift or reallocate. Copy what
  // must outlive the next call of next().
  RecordHead head;
  std::string_view members, kiv, sku, id;
};

// The spool read from its start, a large block at a time (a row larger than a block is read
// whole all the same).
class SpoolReader {
 public:
  // Keeps a reference, so the spool must outlive the reader. Each reader has its own offset, which
  // lets write() and each_row() both start from the first record.
  explicit SpoolReader(const base::SpoolFile& spool) : spool_(spool) {}

  // The next row; false at the end, or on a read error (error() then says which).
  bool next(SpooledRow& row) {
    // The head has to be in the buffer before the size of the record can be known. No bytes left
    // here is the ordinary end, and error_ stays unset.
    if (!fill(HEAD_BYTES)) return false;
    row.head = get_head(buffer_.data() + at_);
    const std::size_t size = HEAD_BYTES + row.head.member_bytes + row.head.kiv_bytes +
                             row.head.sku_bytes + row.head.id_bytes;
    // This asks for the whole record, head included, from the same at_. The first fill() consumed
    // nothing, so the head is still there even if the buffer is shifted now.
    if (!fill(size)) {
      if (!error_) error_ = std::error_code(EIO, std::generic_category());  // cut short
      return false;
    }
    std::string_view bytes(buffer_.data() + at_ + HEAD_BYTES, size - HEAD_BYTES);
    // The parts are cut off in the order add() appended them: member cells, kiv cells, SKU, id.
    // What remains after the SKU is the id.
    row.members = bytes.substr(0, row.head.member_bytes);
    bytes.remove_prefix(row.head.member_bytes);
    row.kiv = bytes.substr(0, row.head.kiv_bytes);
    bytes.remove_prefix(row.head.kiv_bytes);
    row.sku = bytes.substr(0, row.head.sku_bytes);
    row.id = bytes.substr(row.head.sku_bytes);
    at_ += size;
    return true;
  }
  const std::error_code& error() const { return error_; }

 private:
  // At least `size` unread bytes in the buffer; false at the end (or an error) before them.
  bool fill(std::size_t size) {
    // Small rows mostly end here, without a read or a shift of the buffer.
    if (buffer_.size() - at_ >= size) return true;
    // Drops the bytes of rows already handed out, so the buffer does not grow with the spool. This
    // is what ends the life of the earlier row's views.
    buffer_.erase(0, at_);
    at_ = 0;
    while (buffer_.size() < size) {
      const std::size_t had = buffer_.size();
      // Asks for a block, or for all that is missing when that is more: with 100 bytes held and a
      // row of 3 MiB, the room added is 3 MiB less 100 bytes.
      buffer_.resize(had + std::max(BLOCK, size - had));
      const ssize_t n = spool_.read(buffer_.data() + had, buffer_.size() - had, offset_);
      // Cuts the buffer back to what really came, since a read may return less than asked. A
      // negative result counts as 0 here, so the size never drops below what was held.
      buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) error_ = std::error_code(errno, std::generic_category());
      if (n <= 0) return false;
      offset_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  const base::SpoolFile& spool_;
  std::string buffer_;
  // at_ is the first unread byte within buffer_, while offset_ is where the next read of the spool
  // begins. offset_ runs ahead of the rows handed out by whatever is still buffered.
  std::size_t at_ = 0;
  std::uint64_t offset_ = 0;
  std::error_code error_;
};

// Reads the code's value as an errno number, so codes passed here need to carry one.
std::string reason(const std::error_code& error) { return std::strerror(error.value()); }

}  // namespace

ExportTable::ExportTable(std::string target, char delimiter,
                         const csv_input::ColumnRenames& renames)
    : target_(std::move(target)),
      resolved_(base::resolve_links(target_).value_or(target_)),
      delimiter_(delimiter) {
  // For a swap such as a=b and b=a, both names end up in both containers. kept_by_renames() looks
  // in written_as_ first, so both columns are kept and each is written under the other's name.
  for (const csv_input::ColumnRename& rename : renames) {
    written_as_[rename.to] = rename.from;
    renamed_away_.insert(rename.from);
  }
  if (const std::error_code error = spool_.open(resolved_)) fail_spool(error);
}

// Names the target as the user gave it, not the resolved file or the spool.
void ExportTable::fail_spool(const std::error_code& error) const {
  throw base::RunAborted(1, fmt::format("Could not write {}: {}.", target_, reason(error)));
}

// Decides a name's place once and remembers it, none included. That is why a name that is left out
// enters left_out_names a single time, while add() counts each of its values.
ExportTable::Place ExportTable::member_column(const std::string& name) {
  if (auto found = member_at_.find(name); found != member_at_.end()) return found->second;
  Place place;
  if (name == "sku") {
    // Places 0 and 1 match the first two entries that member_names_ and the vectors beside it
    // start with. add() relies on 1 being the name.
    place = 0;
  } else if (name == "name") {
    place = 1;
  } else {
    const std::string lower = csv_input::lower_case(name);
    // The import would take such a column for extra content, or refuse the header.
    const bool usable = !name.empty() && name.compare(0, 4, "kiv:") != 0 && lower != "sku" &&
                        lower != "name" && kept_by_renames(name);
    if (usable) {
      // The four vectors grow together, so one place indexes all of them. present_ starts at 0
      // even when rows came before, which makes those rows count as lacking the member.
      place = member_names_.size();
      member_names_.push_back(name);
      image_columns_.push_back(lower == "image");
      present_.push_back(0);
      numeric_.push_back(false);
      if (lower != name) findings_.not_lower_case.add(name);
    } else {
      findings_.left_out_names.add(name);
    }
  }
  member_at_.emplace(name, place);
  return place;
}

void ExportTable::check_case(const std::string& column_name, const std::string& key,
                             const std::string* member) {
  // Tests the key and the member alone, as the "kiv:" before them is lower case already. It is
  // called only when a column is made, so a column is counted once.
  if (csv_input::lower_case(key) != key ||
      (member != nullptr && csv_input::lower_case(*member) != *member)) {
    findings_.not_lower_case.add(column_name);
  }
}

// A null member asks for the column of the key's plain value, otherwise for that of one member of
// its object. An empty Place means the value has to be left out.
ExportTable::Place ExportTable::kiv_column(KivKey& key, const std::string& key_name,
                                           const std::string* member) {
  if (member == nullptr) {
    // value_left_out tells a column that was refused from one not met yet. Without it the name
    // would be reported again for each product.
    if (!key.value && !key.value_left_out) {
      const std::string name = "kiv:" + key_name;
      if (kept_by_renames(name)) {
        key.value = kiv_names_.size();
        kiv_names_.push_back(name);
        check_case(name, key_name, nullptr);
      } else {
        key.value_left_out = true;
        findings_.left_out_names.add(name);
      }
    }
    return key.value;
  }
  // A new entry starts as none and stays so if the name is refused. Later products then find it
  // and skip the report.
  auto [at, added] = key.members.try_emplace(*member);
  if (added) {
    const std::string name = "kiv:" + key_name + ":" + *member;
    // A ":" in it would read as a third level.
    if (member->find(':') != std::string::npos || !kept_by_renames(name)) {
      findings_.left_out_names.add(name);
    } else {
      at->second = kiv_names_.size();
      kiv_names_.push_back(name);
      check_case(name, key_name, member);
    }
  }
  return at->second;
}

// Appends the value's quoted text to cells_ and records the byte range. Offsets are used rather
// than views because cells_ may reallocate while the row is being made.
void ExportTable::add_cell(std::vector<Cell>& cells, std::size_t column,
                           const service::JsonView& value, bool kiv) {
  using Kind = service::JsonView::Kind;
  std::string_view text;
  std::string owned;
  bool number = false;
  switch (value.kind()) {
    case Kind::text:
      text = value.text();
      break;
    // An integer's JSON text, as dump() writes it, without dump()'s serializer for each cell.
    case Kind::integer:
      owned = std::to_string(value.integer());
      text = owned;
      number = true;
      break;
    case Kind::unsigned_integer:
      owned = std::to_string(value.unsigned_integer());
      text = owned;
      number = true;
      break;
    case Kind::fraction:
      owned = plain_number(fraction_text(value.fraction()));
      // plain_number() takes the exponent out: 1e20 has the JSON text 1e+20 and is written as
      // 100000000000000000000.
      text = owned;
      number = true;
      break;
    case Kind::boolean:
      text = value.boolean() ? "true" : "false";
      ++findings_.booleans;
      break;
    case Kind::object:
    case Kind::list:
      owned = value.json_text();
      text = owned;
      ++(kiv ? findings_.deep_kiv : findings_.structured);
      break;
    case Kind::null:
      // Only members arrive here as null, since add_kiv() passes over null values before it asks
      // for a column.
      if (!kiv) ++findings_.nulls;
      return;  // the gap is its empty cell
    case Kind::other:
      return;
  }
  // Checks the text before quoting, since the quotes are not part of the cell's value. A negative
  // number is left out of the check, so its minus sign is not counted as a formula.
  if (!number && looks_like_formula(text)) ++findings_.formulas;
  Cell cell{column, cells_.size(), 0};
  append_csv_field(cells_, text, delimiter_);
  cell.end = cells_.size();
  cells.push_back(cell);
}

void ExportTable::add_kiv(const service::JsonView& kiv_data) {
  using Kind = service::JsonView::Kind;
  std::size_t index = 0;
  service::each_member(kiv_data, [&](std::string_view key_name, const service::JsonView& value) {
    // Counted before any return, so that a null or unusable key still takes up its position and
    // the keys after it line up with those of the product before.
    const std::size_t at_index = index++;
    // Nothing to write, and no form: a null makes no column.
    if (value.kind() == Kind::null) return;
    const std::string& name = kiv_key_name_.assign(key_name);
    KivKey* found = nullptr;
    if (KivKey* const* recent = recent_kiv_keys_.find(at_index, name)) {
      found = *recent;
    } else {
      // The pointer can be kept across products because an unordered_map does not move its
      // elements when it rehashes, and no key is erased.
      auto [at, added] = kiv_keys_.try_emplace(name);
      found = &at->second;
      if (added) {
        found->usable = !name.empty() && name.find(':') == std::string::npos;
        if (!found->usable) findings_.left_out_names.add("kiv:" + name);
      }
      recent_kiv_keys_.keep(at_index, name, found);
    }
    KivKey& key = *found;
    if (!key.usable) {
      ++findings_.left_out;
      return;
    }
    if (value.kind() == Kind::object) {
      bool written = false;
      std::size_t member_index = 0;
      service::each_member(
          value, [&](std::string_view member_name, const service::JsonView& member) {
            // As with the keys, nulls advance the position too. recent_members belongs to the key,
            // so the members of different keys do not displace each other.
            const std::size_t member_at = member_index++;
            if (member.kind() == Kind::null) return;
            Place place;
            if (const Place* recent = key.recent_members.find(member_at, member_name)) {
              place = *recent;
            } else {
              place = kiv_column(key, name, &kiv_member_name_.assign(member_name));
              key.recent_members.keep(member_at, member_name, place);
            }
            if (!place) {
              ++findings_.left_out;
              return;
            }
            add_cell(kiv_cells_, *place, member, true);
            written = true;
          });
      // An object counts as a form of the key only if a cell came of it. An empty one, or one
      // holding nothing but nulls, leaves the flag as it was.
      key.object = key.object || written;
    } else if (const Place place = kiv_column(key, name, nullptr)) {
      add_cell(kiv_cells_, *place, value, true);
      key.plain = true;
    } else {
      ++findings_.left_out;
    }
    // Tested after every value, since the two forms come from different products. both_told keeps
    // the key from being counted again.
    if (key.plain && key.object && !key.both_told) {
      key.both_told = true;
      findings_.kiv_shapes.add(name);
    }
  });
}

// Cells arrive in the product's order and are sorted by column first. With A in column 0 and B in
// column 2, the loop adds one delimiter for the gap and another before B, giving "A,,B" and the
// count 3. Gaps after the last cell are left to write().
std::uint32_t ExportTable::join(std::vector<Cell>& cells, std::string& out) const {
  std::sort(cells.begin(), cells.end(),
            [](const Cell& a, const Cell& b) { return a.column < b.column; });
  std::uint32_t count = 0;
  for (const Cell& cell : cells) {
    for (; count < cell.column; ++count) {
      if (count > 0) out += delimiter_;
    }
    if (count > 0) out += delimiter_;
    out.append(cells_, cell.begin, cell.end - cell.begin);
    ++count;
  }
  return count;
}

// Wraps the two documents in views that live until the call returns, so both forms of add() share
// one path.
void ExportTable::add(const service::ProductState& product) {
  const service::NlohmannView members(product.members);
  const service::NlohmannView kiv(product.kiv_data);
  add(service::ListedProduct{product.id, members, kiv});
}

void ExportTable::add(const service::ListedProduct& product) {
  using Kind = service::JsonView::Kind;
  // cells_ holds the member and the kiv cells of one row, so all three are cleared together; a
  // Cell left over would point at the wrong bytes.
  cells_.clear();
  member_cells_.clear();
  kiv_cells_.clear();
  bool named = false;
  bool image = false;
  std::string_view sku_text;
  std::size_t index = 0;
  service::each_member(product.members, [&](std::string_view name, const service::JsonView& value) {
    const Kind kind = value.kind();
    // The raw SKU is kept beside its quoted cell, for each_row(). A SKU that is not text leaves
    // this empty, though its cell is still written.
    if (kind == Kind::text && name == "sku") sku_text = value.text();
    const std::size_t at = index++;
    Place place;
    if (const Place* recent = recent_members_.find(at, name)) {
      place = *recent;
    } else {
      place = member_column(member_name_.assign(name));
      recent_members_.keep(at, name, place);
    }
    if (!place) {
      ++findings_.left_out;
      return;
    }
    const bool empty = kind == Kind::null || (kind == Kind::text && value.text().empty());
    if (*place == 1) named = !empty;
    if (image_columns_[*place] && kind != Kind::null) image = true;
    // Null counts as present, as it has a finding of its own. Only products without the member at
    // all make up numbers_lacking.
    ++present_[*place];
    if (value.is_number()) numeric_[*place] = true;
    add_cell(member_cells_, *place, value, false);
  });
  findings_.nameless += named ? 0 : 1;
  findings_.images += image ? 1 : 0;
  const Kind kiv_kind = product.kiv_data.kind();
  if (kiv_kind == Kind::object) {
    add_kiv(product.kiv_data);
  } else if (kiv_kind != Kind::null) {
    ++findings_.kiv_not_object;
  }

  member_text_.clear();
  kiv_text_.clear();
  RecordHead head;
  head.member_cells = join(member_cells_, member_text_);
  // sku and name are always there, even when empty.
  if (head.member_cells < 2) {
    member_text_ += delimiter_;
    head.member_cells = 2;
  }
  head.kiv_cells = join(kiv_cells_, kiv_text_);
  const std::string& id = product.id.str();
  head.member_bytes = static_cast<std::uint32_t>(member_text_.size());
  head.kiv_bytes = static_cast<std::uint32_t>(kiv_text_.size());
  head.sku_bytes = static_cast<std::uint32_t>(sku_text.size());
  head.id_bytes = static_cast<std::uint32_t>(id.size());
  head.id_is_number = product.id.is_number() ? 1 : 0;
  record_.clear();
  put_head(record_, head);
  record_ += member_text_;
  record_ += kiv_text_;
  record_ += sku_text;
  record_ += id;
  if (const std::error_code error = spool_.append(record_)) fail_spool(error);
  // Raised only once the record is in the spool, so rows_ matches what write() will read back.
  ++rows_;
}

ExportFindings ExportTable::findings() const {
  // Works on a copy, so the call can be repeated, and made between rows, without adding the
  // lacking numbers twice.
  ExportFindings all = findings_;
  // A product lacking a member is known only once every row is in.
  for (std::size_t column = 0; column < member_names_.size(); ++column) {
    // If price is a number in one of 3 rows and present in 2, this adds 1. A member that was never
    // a number is passed over however many rows lack it.
    if (!numeric_[column] || present_[column] == rows_) continue;
    all.numbers_lacking += rows_ - present_[column];
    all.numbers_lacked.add(member_names_[column]);
  }
  return all;
}

// Carries one error through all steps: the first failure skips those after it, and commit() is
// reached only when every row was read and written.
void ExportTable::write(bool bom) {
  // The spool has to be flushed before the reader below asks for its records.
  std::error_code error = spool_.flush();
  base::FileReplacement out;
  if (!error) error = out.start(resolved_);
  std::string pending;
  if (bom) pending += BOM;
  // Gives the FROM name when a rename leads to this column, else the column's own name.
  const auto header_name = [this](const std::string& name) -> const std::string& {
    const auto renamed = written_as_.find(name);
    return renamed == written_as_.end() ? name : renamed->second;
  };
  for (std::size_t i = 0; i < member_names_.size(); ++i) {
    if (i > 0) pending += delimiter_;
    append_header_field(pending, header_name(member_names_[i]), delimiter_);
  }
  for (const std::string& name : kiv_names_) {
    pending += delimiter_;
    append_header_field(pending, header_name(name), delimiter_);
  }
  pending += '\n';
  const std::size_t members = member_names_.size();
  const std::size_t kivs = kiv_names_.size();
  SpoolReader reader(spool_);
  SpooledRow row;
  while (!error && reader.next(row)) {
    pending += row.members;
    // Fills in the member columns first met after this row: with 4 columns and 2 cells held, two
    // delimiters follow.
    pending.append(members - row.head.member_cells, delimiter_);
    if (kivs > 0) {
      if (row.head.kiv_cells == 0) {
        // One delimiter parts the kiv cells from the members and kivs - 1 stand between empty
        // cells, which makes kivs in all. Otherwise the separator, the held text and the missing
        // cells are written in turn.
        pending.append(kivs, delimiter_);
      } else {
        pending += delimiter_;
        pending += row.kiv;
        pending.append(kivs - row.head.kiv_cells, delimiter_);
      }
    }
    pending += '\n';
    if (pending.size() >= BLOCK) {
      // A failure here ends the loop through its condition, before another row is read.
      error = out.write(pending);
      pending.clear();
    }
  }
  // next() returns false both at the end and on a failed read, so the reader has to be asked
  // before the last bytes are written and the file is committed.
  if (!error) error = reader.error();
  if (!error) error = out.write(pending);
  if (!error) error = out.commit();
  if (error) {
    throw base::RunAborted(1, fmt::format("Could not write {}: {}. Nothing was written to it.",
                                          target_, reason(error)));
  }
}

void ExportTable::each_row(const std::function<void(std::size_t, std::string_view,
                                                    const service::ProductId&)>& visit) const {
  SpoolReader reader(spool_);
  SpooledRow row;
  // Numbers rows from 1 in the order they were added, which is the order write() used. The SKU
  // passed on is a view that holds only during the visit.
  for (std::size_t number = 1; reader.next(row); ++number) {
    const std::string id(row.id);
    visit(
        number, row.sku,
        row.head.id_is_number != 0 ? service::ProductId::number(id) : service::ProductId::text(id));
  }
}

}  // namespace morv::upload
