#include "csv_input/row_check.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/run_aborted.h"
#include "base/text.h"
#include "base/utf8.h"
#include "csv_input/decimal_comma.h"
#include "csv_input/header_hints.h"
#include "csv_input/row.h"
#include "csv_input/sku_set.h"

namespace morv::csv_input {
namespace {

using base::RunAborted;
using Faults = RowCheckOptions::Faults;

constexpr std::size_t LINES_PER_KIND = 20;
constexpr std::size_t ROWS_PER_SKU = 5;
constexpr std::size_t TRACE_EVERY_ROWS = 1000;
constexpr std::size_t STOP_POLL_ROWS = 1024;

std::string too_many_values_text(std::size_t row) {
  return fmt::format("Invalid row {}. Make sure the values correspond to the header", row);
}

std::string empty_value_text(std::size_t row, std::string_view field) {
  return fmt::format("Line {} contains empty value in {}", row, field);
}

// Cells longer than this are cut in the message.
constexpr std::size_t SHOWN_CELL = 40;

std::string not_a_number_text(std::size_t row, std::string_view field, std::string_view value) {
  const bool cut = base::utf8_length(value) > SHOWN_CELL;
  const std::string shown = base::printable(cut ? base::utf8_prefix(value, SHOWN_CELL) : value);
  return fmt::format("Line {} contains \"{}{}\" in {}, which is not a number with a decimal comma",
                     row, shown, cut ? "..." : "", base::printable(field));
}

// A kind of fault: how many there were and, when they are collected, the first lines, kept to
// be shown together.
struct Kind {
  std::vector<std::string> lines;
  std::size_t total = 0;
  void add(std::string line) {
    if (++total <= LINES_PER_KIND) lines.push_back(std::move(line));
  }
};

void show(base::Console& console, const Kind& kind, const std::string& total_line) {
  if (kind.total == 0) return;
  for (const auto& line : kind.lines) console.print_error(line);
  if (kind.total > kind.lines.size()) {
    console.print_error(fmt::format("... and {} more.", kind.total - kind.lines.size()));
  }
  console.print_error(total_line);
}

std::string rows_text(const std::vector<std::size_t>& rows, std::size_t total) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(rows[i]);
  }
  if (total > rows.size()) text += fmt::format(" and {} more", total - rows.size());
  return text;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Rows between the prefetch of a SKU's table slot and its insert: enough to hide a miss to
// memory behind the parse of the rows between (one row late hid it only while the table fitted
// the processor's caches).
constexpr std::size_t LOOKAHEAD = 16;

// What a row's checks need, copied out of its record: the row is settled LOOKAHEAD rows late,
// once the reader has moved on.
struct Facts {
  std::size_t index = 0;
  std::size_t number = 0;
  bool complete = false;
  bool sku_present = false;
  std::string sku;
  std::uint64_t hash = 0;
  std::vector<bool> empty;  // per mandatory field
  // Cells of decimal-comma columns that are no such number: the column's place, the cell.
  std::vector<std::pair<std::size_t, std::string>> not_numbers;
};

class RowPass {
 public:
  RowPass(ValidatedFile& validated, InputFile& file, base::Console& console,
          const base::Interrupts& interrupts, const RowCheckOptions& options)
      : reader_(*validated.reader),
        plan_(validated.plan),
        header_(reader_.header()),
        console_(console),
        interrupts_(interrupts),
        options_(options),
        stop_(options.faults == Faults::stop_at_first),
        names_(header_.names().size()),
        // A row holds one entry per distinct name (plus the extras entry for surplus values);
        // it is complete only when that equals the number of names. Surplus values are refused
        // even when a repeated name would make the counts agree, since the mapping has no
        // place for them.
        distinct_names_(header_.entry_count() == names_),
        seen_(file.size()) {
    for (std::size_t i = 0; i < plan_.mandatory_fields().size(); ++i) {
      const std::size_t entry = *plan_.mandatory_entries()[i];
      mandatory_.emplace_back(header_.value_index(entry), plan_.mandatory_fields()[i]);
    }
  }

  // Every row, from where the reader stands to the end or to a fault of the reader.
  void read_rows() {
    if (stop_) console_.vlog("testing all rows to match header and ensure SKU is unique");
    for (Facts& facts : window_) facts.empty.resize(mandatory_.size());
    Record record;
    for (std::size_t index = 0;; ++index) {
      bool more;
      try {
        more = reader_.next(record);
      } catch (const ReadFault& fault) {
        settle_before(index);
        const bool not_utf8 = dynamic_cast<const NotUtf8*>(&fault) != nullptr;
        if (stop_) refuse(fault.what(), not_utf8 ? LATIN1_HINT : CHECK_HINT);
        reader_fault_ = fault.what();
        reader_fault_not_utf8_ = not_utf8;
        return;
      }
      if (!more) break;
      if (index % STOP_POLL_ROWS == 0 && interrupts_.requested()) {
        // Where a pass that settles each row one row late would have stopped.
        if (index > 0) settle_before(index - 1);
        throw RunAborted::interrupted(interrupts_.exit_status());
      }
      take(record, index, window_[(first_ + waiting_) % window_.size()]);
      if (++waiting_ == window_.size()) settle_oldest();
    }
    settle_before(SIZE_MAX);
  }

  // What was found, reported as the policy says.
  RowsCheck finish() {
    if (stop_) {
      console_.vlog(fmt::format("done validating {} rows", result_.rows));
      if (empty_.total + not_numbers_.total > 0) {
        refuse("Please correct the mistake(s) then re-upload.", CHECK_HINT);
      }
      return result_;
    }
    const Kind duplicates = list_duplicates();
    result_.too_many_values = too_many_.total;
    result_.duplicate_skus = duplicates.total;
    result_.empty_values = empty_.total;
    result_.not_numbers = not_numbers_.total;
    result_.stopped = reader_fault_.has_value();
    show(console_, too_many_,
         count_text(too_many_.total, "row has", "rows have") +
             " more values than the header has names.");
    show(console_, duplicates,
         count_text(duplicates.total, "SKU is", "SKUs are") + " in more than one row.");
    show(console_, empty_,
         count_text(empty_.total, "mandatory value is", "mandatory values are") + " empty.");
    show(console_, not_numbers_,
         not_numbers_.total == 1
             ? "1 value is not a number with a decimal comma."
             : fmt::format("{} values are not numbers with a decimal comma.", not_numbers_.total));
    if (reader_fault_) {
      console_.print_error(*reader_fault_);
      console_.print_error("The check stopped there; the rows after it were not checked.");
      if (options_.hints && reader_fault_not_utf8_) console_.print_error(LATIN1_HINT);
    }
    return result_;
  }

 private:
  // Reads the record's values where a Row would find them (Row::field), without making one.
  void take(const Record& record, std::size_t index, Facts& facts) const {
    const auto field = [&](std::size_t at) -> std::optional<std::string_view> {
      if (at >= record.fields.size()) return std::nullopt;
      return record.fields[at];
    };
    facts.index = index;
    facts.number = record.row_number;
    facts.complete = distinct_names_ && record.fields.size() <= names_;
    const std::optional<std::string_view> sku =
        sku_field_ ? field(*sku_field_) : std::optional<std::string_view>();
    facts.sku_present = sku.has_value();
    facts.sku.assign(sku.value_or(std::string_view()));
    facts.hash = sku ? SkuSet::hash(*sku) : 0;
    if (sku) seen_.prefetch(facts.hash);
    for (std::size_t i = 0; i < mandatory_.size(); ++i) {
      const auto value = field(mandatory_[i].first);
      facts.empty[i] = !value || value->empty();
    }
    facts.not_numbers.clear();
    const auto& decimal = plan_.decimal_comma();
    for (std::size_t i = 0; i < decimal.size(); ++i) {
      const auto value = field(decimal[i].value_index);
      if (value && !decimal_point_form(*value)) facts.not_numbers.emplace_back(i, *value);
    }
  }

  void settle_oldest() {
    const Facts& oldest = window_[first_];
    first_ = (first_ + 1) % window_.size();
    --waiting_;
    settle(oldest);
  }

  // Settles the rows taken, in file order, up to (not including) row `index`.
  void settle_before(std::size_t index) {
    while (waiting_ > 0 && window_[first_].index < index) settle_oldest();
  }

  void settle(const Facts& row) {
    ++result_.rows;
    if (stop_ && row.index % TRACE_EVERY_ROWS == 1) {
      console_.vlog(fmt::format("checking row {}", row.index));
    }
    if (!row.complete) fault(too_many_, too_many_values_text(row.number), true);
    std::optional<std::string_view> sku;
    if (row.sku_present) sku = row.sku;
    if (!seen_.insert(sku, row.hash)) {
      if (stop_) {
        // An absent SKU is written as the empty text.
        refuse(fmt::format("Invalid row {}. SKU {} is a duplicate.", row.number, row.sku),
               CHECK_HINT);
      }
      if (sku) {
        duplicated_.emplace(*sku);
      } else {
        absent_duplicated_ = true;
      }
    }
    if (sku && options_.logged && options_.logged(*sku)) ++result_.logged;
    for (std::size_t i = 0; i < mandatory_.size(); ++i) {
      if (row.empty[i]) fault(empty_, empty_value_text(row.number, mandatory_[i].second), false);
    }
    for (const auto& [column, value] : row.not_numbers) {
      fault(not_numbers_, not_a_number_text(row.number, plan_.decimal_comma()[column].name, value),
            false);
    }
  }

  // A fault of `kind`: shown at once (or, when `ends_pass`, the end of validation), or kept.
  void fault(Kind& kind, std::string line, bool ends_pass) {
    if (!stop_) {
      kind.add(std::move(line));
      return;
    }
    if (ends_pass) refuse(std::move(line), CHECK_HINT);
    console_.print_error(line);
    ++kind.total;
  }

  // Ends validation with `refusal`, and the hint after it when hints are asked for.
  [[noreturn]] void refuse(std::string refusal, std::string_view hint) const {
    if (options_.hints) refusal += fmt::format("\n{}", hint);
    throw RunAborted(1, std::move(refusal));
  }

  // The rows of each repeated SKU, in a second reading up to where the first one ended (a fault
  // of the reader there is the one already found).
  Kind list_duplicates() {
    Kind duplicates;
    if (duplicated_.empty() && !absent_duplicated_) return duplicates;
    std::map<std::size_t, std::string> first_row_of;  // keeps the SKUs in the order met
    std::map<std::string, std::vector<std::size_t>> rows_of;
    std::map<std::string, std::size_t> count_of;
    Record record;
    Row row;
    try {
      reader_.restart();
      for (std::size_t index = 0; index < result_.rows && reader_.next(record); ++index) {
        if (index % STOP_POLL_ROWS == 0 && interrupts_.requested()) {
          throw RunAborted::interrupted(interrupts_.exit_status());
        }
        row.assign(header_, record);
        const std::optional<std::string_view> sku = plan_.sku_of(row);
        const bool repeated = sku ? duplicated_.count(std::string(*sku)) != 0 : absent_duplicated_;
        if (!repeated) continue;
        const std::string key = sku ? std::string(*sku) : std::string();
        auto& rows = rows_of[key];
        if (rows.empty()) first_row_of.emplace(record.row_number, key);
        if (rows.size() < ROWS_PER_SKU) rows.push_back(record.row_number);
        ++count_of[key];
      }
    } catch (const ReadFault&) {
    }
    for (const auto& [first, sku] : first_row_of) {
      duplicates.add(fmt::format("SKU \"{}\" is in rows {}.", base::printable(sku),
                                 rows_text(rows_of[sku], count_of[sku])));
    }
    return duplicates;
  }

  CsvReader& reader_;
  const ColumnPlan& plan_;
  const Header& header_;
  base::Console& console_;
  const base::Interrupts& interrupts_;
  const RowCheckOptions& options_;
  const bool stop_;
  const std::size_t names_;
  const bool distinct_names_;
  std::vector<std::pair<std::size_t, std::string_view>> mandatory_;  // record position, name
  const std::optional<std::size_t> sku_field_ = plan_.sku_field();

  // The rows taken and not yet settled, oldest at first_: one more than LOOKAHEAD, since a row is
  // taken before the oldest one is settled.
  std::array<Facts, LOOKAHEAD + 1> window_;
  std::size_t first_ = 0;
  std::size_t waiting_ = 0;
  SkuSet seen_;
  RowsCheck result_;
  Kind too_many_, empty_, not_numbers_;
  std::unordered_set<std::string> duplicated_;  // SKUs met again; their rows are found later
  bool absent_duplicated_ = false;
  std::optional<std::string> reader_fault_;
  bool reader_fault_not_utf8_ = false;
};

}  // namespace

RowsCheck check_rows(ValidatedFile& validated, InputFile& file, base::Console& console,
                     const base::Interrupts& interrupts, const RowCheckOptions& options) {
  RowPass pass(validated, file, console, interrupts, options);
  pass.read_rows();
  return pass.finish();
}

}  // namespace morv::csv_input
