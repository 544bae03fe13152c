/*
 * Checks a CSV file before its upload, in two stages: check_header() settles suffix, dialect,
 * header, renames and column plan, and validate() then runs check_rows() with the resulting reader
 * and plan and rewinds the file. Header faults of one kind are gathered as lines of text and
 * thrown together as one RunAborted, so that, say, the missing columns are reported at once; the
 * next kind is looked at only when the previous one found nothing. The order matters, since later
 * checks rely on what earlier ones have ruled out.
 */
#include "csv_input/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/closest_name.h"
#include "base/run_aborted.h"
#include "base/text.h"
#include "csv_input/dialect.h"
#include "csv_input/header_hints.h"
#include "csv_input/row_check.h"

namespace morv::csv_input {

namespace {

using base::Console;
using base::RunAborted;

// The size is compared first: with a shorter text the subtraction would wrap round and substr()
// would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Dialect and reader; nullptr when the first line cannot be read as CSV.
std::unique_ptr<CsvReader> open_reader(InputFile& file, Console& console,
                                       std::optional<char> delimiter) {
  try {
    console.vlog("checking first line of CSV file");
    std::string_view line;
    std::string first = file.first_line_bytes();
    line = first;
    // A byte order mark left in place would be taken for the start of the first header name when
    // the dialect is detected.
    if (line.substr(0, UTF8_BOM.size()) == UTF8_BOM) line.remove_prefix(UTF8_BOM.size());
    auto dialect = detect_dialect(line, delimiter);
    if (!dialect) return nullptr;
    // The reader has to start at the top of the file, header line included, after this look at the
    // first line.
    file.rewind();
    console.vlog("converting header of CSV file");
    return std::make_unique<CsvReader>(file, *dialect);
  } catch (const std::system_error&) {
    // A failed read or rewind ends like an undetected dialect: check_header() turns nullptr into
    // one general refusal.
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The lines of a refusal, one after the other.
void add_line(std::string& lines, std::string_view line) {
  if (!lines.empty()) lines += '\n';
  lines += line;
}

// Ends the run with `lines` when there are any.
void refuse_if_any(const std::string& lines) {
  if (!lines.empty()) throw RunAborted(1, lines);
}

// Three checks in a fixed order, each ending the run on a fault before the next one starts. The
// missing names come first because the last check reads the entry of each mandatory field without
// testing it.
void test_header(const Header& header, const ColumnPlan& plan, Console& console,
                 const std::optional<char>& hint_delimiter) {
  console.vlog("Test header row");
  std::string missing;
  std::optional<std::string> last_hint;
  for (std::size_t i = 0; i < plan.mandatory_fields().size(); ++i) {
    if (plan.mandatory_entries()[i]) continue;
    add_line(missing, fmt::format("Mandatory field is missing in the CSV header: {}",
                                  plan.mandatory_fields()[i]));
    if (!hint_delimiter) continue;
    auto hint = missing_column_hint(header.names(), *hint_delimiter, plan.mandatory_fields()[i]);
    // A wrong delimiter hides both names: its hint is said once.
    if (hint && hint != last_hint) add_line(missing, *hint);
    // Set also when no hint came, so a hint is left out only if it equals the one of the missing
    // field just before.
    last_hint = std::move(hint);
  }
  refuse_if_any(missing);

  std::string invalid;
  const auto& names = header.names();
  for (std::size_t position = 0; position < names.size(); ++position) {
    const PlannedColumn& column = plan.column(header.entry_of(position));
    if (!column.is_kiv || column.kiv_valid) continue;
    add_line(invalid, fmt::format("KIV field {} is invalid.", names[position]));
  }
  if (!invalid.empty()) {
    add_line(invalid,
             "KIV header fields must have at least 1 field and 2 maximum. E.g. kiv_custom or "
             "kiv_link_en");
  }
  refuse_if_any(invalid);

  // The later of two columns under one key gives the value sent, so a column after a mandatory
  // one that lower-cases to its name would be sent instead of the value checked here.
  std::string repeated;
  for (std::size_t entry = 0; entry < plan.column_count(); ++entry) {
    for (std::size_t i = 0; i < plan.mandatory_fields().size(); ++i) {
      const std::size_t mandatory = *plan.mandatory_entries()[i];
      // With sku at entry 0, a column SKU at entry 3 has the same key and is refused. In the
      // opposite order, SKU at 0 and sku at 3, it passes, since the mandatory column is then the
      // later one.
      if (entry <= mandatory || plan.column(entry).key != plan.mandatory_fields()[i]) continue;
      add_line(repeated, fmt::format("Column \"{}\" repeats the column \"{}\" when lower-cased: "
                                     "both would be sent as \"{}\". Please rename or remove one "
                                     "of them.",
                                     header.entry_name(entry), plan.mandatory_fields()[i],
                                     plan.mandatory_fields()[i]));
    }
  }
  refuse_if_any(repeated);
}

// The --decimal-comma columns of `header`, each once; refused when the header lacks one, or
// when one is the SKU (the resume log holds the SKU as the file writes it).
std::vector<ColumnPlan::DecimalColumn> decimal_columns(const Header& header, const ColumnPlan& plan,
                                                       const std::vector<std::string>& names,
                                                       const InputFile& file, bool hints) {
  std::vector<ColumnPlan::DecimalColumn> columns;
  std::string refused;
  for (const std::string& name : names) {
    const std::optional<std::size_t> entry = header.find(name);
    if (!entry) {
      add_line(refused, fmt::format("Cannot read the column \"{}\" with a decimal comma: the "
                                    "header of {} has no such column.",
                                    base::printable(name), file.path()));
      if (auto meant = hints ? base::closest_column(name, header.names()) : std::nullopt) {
        add_line(refused, fmt::format("Did you mean --decimal-comma {}?",
                                      shell_word(base::printable(*meant))));
      }
      continue;
    }
    // Goes by the key and not the header name, so a column spelled another way but sent as sku is
    // refused too.
    if (plan.column(*entry).key == "sku") {
      add_line(refused, fmt::format("The column \"{}\" holds the SKU, which is sent as the file "
                                    "writes it; leave it out of --decimal-comma.",
                                    base::printable(name)));
      continue;
    }
    // Repeats are told by the value index, so naming the same column twice adds one entry.
    const std::size_t index = header.value_index(*entry);
    const bool seen = std::any_of(columns.begin(), columns.end(),
                                  [&](const auto& column) { return column.value_index == index; });
    if (!seen) columns.push_back({index, name});
  }
  refuse_if_any(refused);
  return columns;
}

}  // namespace

ValidatedFile check_header(InputFile& file, Console& console, std::optional<char> delimiter) {
  ReadOptions options;
  options.delimiter = delimiter;
  return check_header(file, console, options);
}

ValidatedFile check_header(InputFile& file, Console& console, const ReadOptions& options) {
  const std::optional<char> delimiter = options.delimiter;
  if (!ends_with(file.path(), ".csv")) {
    std::string refusal = fmt::format("{} is not a valid *.csv file.", file.path());
    // A spreadsheet may well write ".CSV": the name is what keeps it out.
    if (options.hints && ends_with(base::ascii_lower(file.path()), ".csv")) {
      // Four characters are cut whatever their case: Data.CSV becomes Data plus .csv in the
      // suggested command.
      const std::string& path = file.path();
      refusal += fmt::format(
          "\nOnly a name ending in \".csv\" (lower case) is read; rename the file: mv {} {}",
          shell_word(path), shell_word(path.substr(0, path.size() - 4) + ".csv"));
    }
    throw RunAborted(1, std::move(refusal));
  }
  std::unique_ptr<CsvReader> reader = open_reader(file, console, delimiter);
  if (!reader) {
    throw RunAborted(1, fmt::format("Oops, could not read {} as a valid *.csv file. Please check "
                                    "the file.",
                                    file.path()));
  }

  try {
    reader->read_header();
  } catch (const ReadFault& fault) {
    throw RunAborted(1, fault.what());
  }
  std::string unknown;
  // Checked before rename_columns(), while the header still holds the names from the file.
  for (const std::string& from : absent_sources(reader->fieldnames(), options.renames)) {
    add_line(unknown,
             fmt::format("Cannot rename the column \"{}\": the header of {} has no such column.",
                         base::printable(from), file.path()));
    if (!options.hints) continue;
    if (auto meant = base::closest_column(from, reader->fieldnames())) {
      std::string to;
      for (const ColumnRename& rename : options.renames) {
        if (rename.from == from) to = rename.to;
      }
      // For a rename Pice=price and a close header name Price, the suggestion is Price=price.
      add_line(unknown, fmt::format("Did you mean --column {}?",
                                    shell_word(base::printable(*meant) + "=" + to)));
    }
  }
  refuse_if_any(unknown);
  // The `true` asks for another group of absent names: those get a trace line and the run goes on,
  // where the ones above are refused.
  for (const std::string& from : absent_sources(reader->fieldnames(), options.renames, true)) {
    console.vlog(
        fmt::format("The profile's rename of the column \"{}\" is not used: the header "
                    "has no such column",
                    base::printable(from)));
  }
  // Must come before the plan is made: a mandatory name may exist only through a rename, and both
  // the plan and the checks below read the renamed header.
  reader->rename_columns(options.renames);
  ColumnPlan plan(reader->header(), options.mandatory);
  test_header(reader->header(), plan, console,
              options.hints ? std::optional<char>(reader->dialect().delimiter) : std::nullopt);
  // Comes last, since it looks names up in the renamed header and needs the plan to know which
  // column is the SKU.
  plan.set_decimal_comma(
      decimal_columns(reader->header(), plan, options.decimal_comma, file, options.hints));
  return {std::move(reader), std::move(plan)};
}

ValidatedFile validate(InputFile& file, Console& console, const base::Interrupts& interrupts,
                       std::optional<char> delimiter) {
  ReadOptions options;
  options.delimiter = delimiter;
  return validate(file, console, interrupts, options);
}

ValidatedFile validate(InputFile& file, Console& console, const base::Interrupts& interrupts,
                       const ReadOptions& options) {
  console.vlog("Starting CSV validation");
  ValidatedFile checked = check_header(file, console, options);
  RowCheckOptions rows;
  rows.hints = options.hints;
  check_rows(checked, file, console, interrupts, rows);
  // The rows have been read, so the upload needs the file back at its start; a failed rewind ends
  // the run as a RunAborted like other refusals and does not escape as a system_error.
  try {
    file.rewind();
  } catch (const std::system_error& error) {
    throw RunAborted(1, read_failure(file, error));
  }
  return checked;
}

}  // namespace morv::csv_input
