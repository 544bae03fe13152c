#include "csv_input/validate.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <system_error>

#include "cli/console.h"
#include "cli/run_aborted.h"
#include "cli/signals.h"
#include "csv_input/dialect.h"
#include "csv_input/kiv.h"
#include "csv_input/row.h"
#include "csv_input/sku_set.h"

namespace morv::csv_input {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Dialect and reader; nullptr when the first line cannot be read as CSV.
std::unique_ptr<CsvReader> open_reader(InputFile& file, Console& console) {
  try {
    console.vlog("checking first line of CSV file");
    std::string_view line;
    std::string first = file.first_line_bytes();
    line = first;
    if (line.substr(0, UTF8_BOM.size()) == UTF8_BOM) line.remove_prefix(UTF8_BOM.size());
    auto dialect = detect_dialect(line);
    if (!dialect) return nullptr;
    file.rewind();
    console.vlog("converting header of CSV file");
    return std::make_unique<CsvReader>(file, *dialect, console);
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void test_header(const Header& header, Console& console) {
  console.vlog("Test header row");
  bool missing = false;
  for (const auto& field : MANDATORY_FIELDS) {
    if (header.find(field)) continue;
    console.print_error(fmt::format("Mandatory field is missing in the CSV header: {}", field));
    missing = true;
  }
  if (missing) throw RunAborted(1);

  bool invalid = false;
  for (const auto& name : header.names()) {
    if (!is_kiv_field(name) || is_valid_kiv_field(name)) continue;
    console.print_error(fmt::format("KIV field {} is invalid.", name));
    invalid = true;
  }
  if (invalid) {
    console.print_error(
        "KIV header fields must have at least 1 field and 2 maximum. E.g. kiv_custom or "
        "kiv_link_en");
    throw RunAborted(1);
  }
}

}  // namespace

std::unique_ptr<CsvReader> validate(InputFile& file, Console& console) {
  console.vlog("Starting CSV validation");
  if (!ends_with(file.path(), ".csv")) {
    console.print_error(fmt::format("{} is not a valid *.csv file.", file.path()));
    throw RunAborted(1);
  }
  std::unique_ptr<CsvReader> reader = open_reader(file, console);
  if (!reader) {
    console.print_error(fmt::format(
        "Oops, could not read {} as a valid *.csv file. Please check the file.", file.path()));
    throw RunAborted(1);
  }

  reader->read_header();
  const Header& header = reader->header();
  test_header(header, console);

  console.vlog("testing all rows to match header and ensure SKU is unique");
  const std::size_t names = header.names().size();
  // A row holds one entry per distinct name (plus the extras entry for surplus values); it is
  // complete only when that equals the number of names. Surplus values are refused even when a
  // repeated name would make the counts agree, since the mapping has no place for them.
  const bool distinct_names = header.entry_count() == names;
  const std::size_t sku_entry = *header.find("sku");
  std::vector<std::pair<std::size_t, std::string_view>> mandatory;
  for (const auto& field : MANDATORY_FIELDS) mandatory.emplace_back(*header.find(field), field);

  SkuSet seen;
  std::size_t mandatory_errors = 0;
  Record record;
  Row row;
  for (std::size_t index = 0; reader->next(record); ++index) {
    if (index % 1024 == 0 && pending_signal() != 0) throw RunAborted(signal_exit_status());
    if (index % 1000 == 1) console.vlog(fmt::format("checking row {}", index));
    row.assign(header, record);
    const std::size_t number = record.row_number;
    if (!distinct_names || record.fields.size() > names) {
      console.print_error(
          fmt::format("Invalid row {}. Make sure the values correspond to the header", number));
      throw RunAborted(1);
    }
    std::optional<std::string_view> sku = row.value_at(sku_entry);
    if (!seen.insert(sku)) {
      // An absent SKU is written as the empty text.
      console.print_error(
          fmt::format("Invalid row {}. SKU {} is a duplicate.", number, sku.value_or("")));
      throw RunAborted(1);
    }
    for (const auto& [entry, field] : mandatory) {
      auto value = row.value_at(entry);
      if (value && !value->empty()) continue;
      ++mandatory_errors;
      console.print_error(fmt::format("Line {} contains empty value in {}", number, field));
    }
  }
  console.vlog(fmt::format("done validating {} rows", seen.size()));
  if (mandatory_errors > 0) {
    console.print_error("Please correct the mistake(s) then re-upload.");
    throw RunAborted(1);
  }
  try {
    file.rewind();
  } catch (const std::system_error& error) {
    console.print_error(fmt::format("Could not read {}: {}", file.path(), error.code().message()));
    throw RunAborted(1);
  }
  return reader;
}

}  // namespace morv::csv_input
