/*
 * Turns the parsed options into label and value pairs for the settings summary. Each setting is
 * tested against its default and, when it differs, handed to `add`, so the order of the statements
 * is the order of the lines. The defaults are spelled out again in these tests (one job,
 * Lookup::choose, Absent::keep, LogChoice::ask), and a default changed elsewhere must be changed
 * here as well.
 */
#include "cli/option_settings.h"

#include <fmt/format.h>

#include "base/text.h"
#include "csv_input/column_renames.h"

namespace morv::cli {
namespace {

// The switch has no default label, so a compiler can warn when a new choice is not handled; `ask`
// leaves it for the return at the end.
const char* log_choice_word(records::LogChoice choice) {
  switch (choice) {
    case records::LogChoice::continue_log:
      return "continue";
    case records::LogChoice::restart:
      return "restart";
    case records::LogChoice::stop:
      return "stop";
    case records::LogChoice::ask:
      break;
  }
  return "ask";
}

// {"a", "b"} becomes "a, b"; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> option_settings(const Options& options) {
  std::vector<std::pair<std::string, std::string>> lines;
  // Every value passes through base::printable here, since many come from the user as typed:
  // paths, column names, a run's name. A new line should go through `add` as well.
  const auto add = [&](const char* label, const std::string& value) {
    lines.emplace_back(label, base::printable(value));
  };
  if (options.delimiter) add("Delimiter", std::string(1, *options.delimiter));
  if (options.latin1) add("Latin-1 Fallback", *options.latin1 ? "yes" : "no");
  if (!options.columns.empty()) {
    std::vector<std::string> renames;
    // FROM=TO goes to shell_word as one word, and the "(profile)" mark is added after it so that
    // it stays outside that word.
    for (const auto& rename : options.columns) {
      // A profile's applies only where the header has the column.
      renames.push_back(csv_input::shell_word(rename.from + "=" + rename.to) +
                        (rename.where_present ? " (profile)" : ""));
    }
    add("Renamed Columns", joined(renames));
  }
  if (!options.decimal_comma.empty()) add("Decimal Comma", joined(options.decimal_comma));

  const upload::UploadSettings& upload = options.upload;
  // --existing, --missing and --blank make one mode; only --existing update opens the others.
  if (upload.existing == upload::ExistingRows::update) {
    add("Mode", std::string("update (missing: ") +
                    (upload.missing == upload::MissingRows::skip ? "skip" : "create") +
                    ", blank cells: " +
                    (upload.blank == upload::BlankCells::clear ? "clear" : "keep") + ")");
  }
  if (upload.plan) add("Plan Only", "True");
  if (upload.save_plan) add("Save Plan", *upload.save_plan);
  // Whatever is neither `choose` nor `each` is shown as "listing", so a further lookup kind would
  // need its own word.
  if (upload.lookup != upload::Lookup::choose) {
    add("Lookup", upload.lookup == upload::Lookup::each ? "each" : "listing");
  }
  // The limit matters only to a deletion and is shown only there, as in "delete (at most 20)". The
  // std::string around "report" gives both branches one type.
  if (upload.absent != upload::Absent::keep) {
    add("Absent Products", upload.absent == upload::Absent::report
                               ? std::string("report")
                               : fmt::format("delete (at most {})", upload.max_absent));
  }
  if (options.undo_run) add("Undo Run", *options.undo_run);
  if (options.undo_all) add("Undo Runs", "all not yet undone");
  if (options.bom) add("Byte-order Mark", "True");
  if (upload.jobs != 1) add("Jobs", std::to_string(upload.jobs));
  if (upload.keep_going) add("Keep Going", "True");
  if (options.strict) add("Strict", "True");
  if (upload.if_log_exists != records::LogChoice::ask) {
    add("If Log Exists", log_choice_word(upload.if_log_exists));
  }
  if (upload.journal) add("Journal", *upload.journal);
  // A "-" is spelled out as standard output; any other report is shown as its path.
  if (upload.report) add("Report", *upload.report == "-" ? "- (standard output)" : *upload.report);
  if (upload.failed_rows) add("Failed Rows", *upload.failed_rows);
  if (options.yes) add("Confirmation", "not asked (--yes)");
  return lines;
}

}  // namespace morv::cli
