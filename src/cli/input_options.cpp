/*
 * Takes the options on how the input is read in two steps. add_input_options binds them to
 * `words`, which must live until CLI11 has parsed, and take_input_options then turns the words
 * into typed settings on top of those already in `options`. An empty word means the option was not
 * given and leaves the setting alone. A failure returns at once, with the words before it already
 * taken.
 */
#include "cli/input_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"

namespace morv::cli {
namespace {

const std::map<std::string, bool> YES_NO = {{"yes", true}, {"no", false}};

// "FROM=TO", split at its last "=" (a column name from a spreadsheet may hold one; the names
// this tool reads never do); nullopt when either side is empty.
std::optional<csv_input::ColumnRename> column_rename(const std::string& text) {
  // "Preis=netto=price" gives "Preis=netto" and "price"; "=sku" and "Preis=" are refused.
  const auto at = text.rfind('=');
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
  return csv_input::ColumnRename{text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

void add_input_options(CLI::App& app, InputOptionWords& words) {
  app.add_option("--latin1", words.latin1,
                 "Answers the question whether to read a file that is not UTF-8 as ISO-8859-1; "
                 "with yes the whole file is read as ISO-8859-1 when any of its lines is not UTF-8")
      ->check(CLI::IsMember({"yes", "no"}))
      ->option_text("yes|no");
  app.add_option("--delimiter", words.delimiter,
                 "Field delimiter to use instead of the one found from the header line")
      ->check(CLI::IsMember({",", ";"}))
      ->option_text(",|;");
  // expected(1) lets each --column take a single word, so a file name after it is not read as
  // another rename; take_all keeps the words of all its uses.
  app.add_option("--column", words.columns,
                 "Reads the input's column FROM as TO (exact names; repeatable), e.g. --column "
                 "Artikelnummer=sku")
      ->option_text("FROM=TO")
      ->take_all()
      ->expected(1);
  app.add_option("--decimal-comma", words.decimal_comma,
                 "Reads the numbers of these columns as written with a decimal comma and sends "
                 "them with a decimal point (1.338,00 as 1338.00); a cell that is no such number "
                 "is a fault of its row")
      ->option_text("COLUMN[,COLUMN...]")
      ->delimiter(',')
      ->take_all();
}

std::optional<std::string> take_input_options(const InputOptionWords& words, Options& options) {
  // at() throws for an unknown word, so the keys of YES_NO must cover what the IsMember check of
  // --latin1 lets through. The check of --delimiter likewise leaves one character to take below.
  if (!words.latin1.empty()) options.latin1 = YES_NO.at(words.latin1);
  if (!words.delimiter.empty()) options.delimiter = words.delimiter[0];
  for (const std::string& column : words.columns) {
    auto rename = column_rename(column);
    if (!rename) {
      return fmt::format("--column {}: write it as FROM=TO, both names not empty",
                         base::printable(column));
    }
    // The command line's rename of a column replaces the profile's.
    auto& all = options.columns;
    // Erasing comes before the push, or the new rename would be removed too. It also settles
    // repeats on the command line: after "A=x" and "A=y" only "A=y" is left.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const auto& other) { return other.from == rename->from; }),
              all.end());
    all.push_back(std::move(*rename));
  }
  for (const std::string& column : words.decimal_comma) {
    if (column.empty()) return "--decimal-comma: a column name is empty";
    // These names add to the ones already set instead of replacing them, and a name given twice is
    // kept once, in its first place.
    if (std::find(options.decimal_comma.begin(), options.decimal_comma.end(), column) ==
        options.decimal_comma.end()) {
      options.decimal_comma.push_back(column);
    }
  }
  return std::nullopt;
}

}  // namespace morv::cli
