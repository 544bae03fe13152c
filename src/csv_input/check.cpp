/*
 * Reads the file to its end or first reader fault, collecting faults by kind instead of stopping
 * at the first. A first pass counts rows, tests values and notes which SKUs repeat; a second pass
 * runs only when some do, to find their row numbers. Both go through each_row, which restarts the
 * reader and refills the shared record and row before each visit. Nothing is printed until the
 * passes are over, so each kind's lines stay together.
 */
#include "csv_input/check.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/run_aborted.h"
#include "base/text.h"
#include "csv_input/row.h"
#include "csv_input/row_mapping.h"
#include "csv_input/sku_set.h"

namespace morv::csv_input {
namespace {

constexpr std::size_t LINES_PER_KIND = 20;
constexpr std::size_t ROWS_PER_SKU = 5;

// A kind of fault: its first lines, kept to be shown together, and how many there were.
struct Kind {
  std::vector<std::string> lines;
  std::size_t total = 0;
  void add(std::string line) {
    // The total goes on counting after the lines stop being kept; show() derives its "... and N
    // more." from the difference.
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

// `rows` may hold fewer numbers than `total`: rows 2, 5, 7, 8, 9 with a total of 7 give "2, 5, 7,
// 8, 9 and 2 more".
std::string rows_text(const std::vector<std::size_t>& rows, std::size_t total) {
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(rows[i]);
  }
  if (total > rows.size()) text += fmt::format(" and {} more", total - rows.size());
  return text;
}

}  // namespace

RowsCheck check_rows(ValidatedFile& validated, InputFile& file, base::Console& console,
                     const base::Interrupts& interrupts,
                     const std::function<bool(std::string_view)>& logged) {
  CsvReader& reader = *validated.reader;
  const ColumnPlan& plan = validated.plan;
  const Header& header = reader.header();
  const std::size_t names = header.names().size();
  // A repeated header name makes fewer entries than names; every row is then reported as not
  // corresponding to the header, whatever its length.
  const bool distinct_names = header.entry_count() == names;
  // Dereferenced without a test, so the header must already be known to have a "sku" column.
  const std::size_t sku_entry = *plan.sku_entry();

  RowsCheck result;
  Kind too_many, empty;
  std::optional<std::string> fault;
  SkuSet seen(file.size());
  std::unordered_set<std::string> duplicated;  // SKUs met again; their rows are found later
  bool absent_duplicated = false;
  Record record;
  Row row;
  // A ReadFault ends the pass but is kept in `fault`, so what was found before it can still be
  // reported; RunAborted is not caught here and leaves check_rows() with nothing printed.
  auto each_row = [&](const std::function<void()>& visit) {
    try {
      reader.restart();
      for (std::size_t index = 0; reader.next(record); ++index) {
        // Stop requests are polled every 1024 rows, starting with the first, so even a short file
        // polls once.
        if (index % 1024 == 0 && interrupts.requested()) {
          throw base::RunAborted::interrupted(interrupts.exit_status());
        }
        row.assign(header, record);
        visit();
      }
    } catch (const ReadFault& read_fault) {
      fault = read_fault.what();
    }
  };

  each_row([&] {
    ++result.rows;
    if (!distinct_names || record.fields.size() > names) {
      too_many.add(fmt::format("Invalid row {}. Make sure the values correspond to the header",
                               record.row_number));
    }
    const std::optional<std::string_view> sku = row.value_at(sku_entry);
    // Only the SKU is remembered here, not its rows: by the time a repeat shows up, the number of
    // its first row is gone, and keeping numbers for every SKU would cost memory on files without
    // duplicates.
    if (!seen.insert(sku)) {
      if (sku) {
        duplicated.emplace(*sku);
      } else {
        absent_duplicated = true;
      }
    }
    // Counts rows, not distinct SKUs: a logged SKU found in three rows adds three.
    if (sku && logged(*sku)) ++result.logged;
    for (std::size_t i = 0; i < MANDATORY_FIELDS.size(); ++i) {
      auto value = row.value_at(*plan.mandatory_entries()[i]);
      // A value the row lacks and one that is present but empty are the same fault.
      if (value && !value->empty()) continue;
      empty.add(fmt::format("Line {} contains empty value in {}", record.row_number,
                            MANDATORY_FIELDS[i]));
    }
    (void)map_row(row, plan);  // mapping never refuses a checked row; it is exercised all the same
  });
  result.stopped = fault.has_value();

  // The rows of each duplicated SKU, in a second reading up to where the first one ended.
  Kind duplicates;
  if (!duplicated.empty() || absent_duplicated) {
    std::map<std::size_t, std::string> first_row_of;  // keeps the SKUs in the order met
    std::map<std::string, std::vector<std::size_t>> rows_of;
    std::map<std::string, std::size_t> count_of;
    const std::size_t rows_seen = result.rows;
    const std::optional<std::string> first_fault = fault;
    std::size_t visited = 0;
    each_row([&] {
      // Rows beyond those the first pass counted are ignored, so the listed duplicates agree with
      // result.rows.
      if (++visited > rows_seen) return;
      const std::optional<std::string_view> sku = row.value_at(sku_entry);
      const bool repeated = sku ? duplicated.count(std::string(*sku)) != 0 : absent_duplicated;
      if (!repeated) return;
      const std::string key = sku ? std::string(*sku) : std::string();
      auto& rows = rows_of[key];
      if (rows.empty()) first_row_of.emplace(record.row_number, key);
      // Only the first five row numbers are kept while count_of goes on: a SKU in 8 rows lists
      // five "and 3 more".
      if (rows.size() < ROWS_PER_SKU) rows.push_back(record.row_number);
      ++count_of[key];
    });
    // The second pass may have set `fault` again; the report keeps the one that ended the first.
    fault = first_fault;
    for (const auto& [first, sku] : first_row_of) {
      duplicates.add(fmt::format("SKU \"{}\" is in rows {}.", base::printable(sku),
                                 rows_text(rows_of[sku], count_of[sku])));
    }
  }
  // These are full totals, not the number of lines kept, so passes() does not depend on the
  // display limits.
  result.too_many_values = too_many.total;
  result.duplicate_skus = duplicates.total;
  result.empty_values = empty.total;

  auto count = [](std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  show(console, too_many,
       count(too_many.total, "row has", "rows have") + " more values than the header has names.");
  show(console, duplicates,
       count(duplicates.total, "SKU is", "SKUs are") + " in more than one row.");
  show(console, empty,
       count(empty.total, "mandatory value is", "mandatory values are") + " empty.");
  if (fault) {
    console.print_error(*fault);
    console.print_error("The check stopped there; the rows after it were not checked.");
  }
  return result;
}

}  // namespace morv::csv_input
