/*
 * Checks the text helpers behind the settings summary: the layout of one line, the choice of the
 * resume log's path, and the list of settings that options changed. The first two call functions
 * of settings.h with small inputs. The last fills one Options object and compares the label and
 * value pairs before and after. No console or server is created, so prompting and the printed
 * block are not exercised here.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>

#include "cli/option_settings.h"

namespace morv::cli {
namespace {

// The 21 columns are a minimum width: "Server" has 6 characters and gets 15 spaces, while a label
// of 21 or 22 gets none and runs straight into its value.
TEST(SettingsSummary, LineLayout) {
  struct Case {
    const char* label;
    const char* value;
    const char* expected;
  } cases[] = {
      {"Server", "api.morv.example", "\tServer               api.morv.example"},
      {"Username/token", "abcdefghij...", "\tUsername/token       abcdefghij..."},
      {"Verbose Logging", "False", "\tVerbose Logging      False"},
      {"Input File", "", "\tInput File           "},
      // A label as long as the column, or longer, is not cut.
      {"123456789012345678901", "v", "\t123456789012345678901v"},
      {"1234567890123456789012", "v", "\t1234567890123456789012v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(settings_line(c.label, c.value), c.expected);
  }
}

TEST(SettingsSummary, LogPathFollowsTheInputAsTyped) {
  Options options;
  options.csv = "data/items.csv";
  EXPECT_EQ(resume_log_path(options), "data/items.csv.log");
  // `csv` stays set, so this shows that an explicit log path wins and comes back unchanged, with
  // no ".log" added.
  options.logfile = "../other.log";
  EXPECT_EQ(resume_log_path(options), "../other.log");
}

// A run with the defaults adds nothing; each setting changed adds its line, a profile's renames
// marked as such.
TEST(SettingsSummary, OptionSettingsAreThoseChanged) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  Options options;
  options.csv = "items.csv";
  // The input path is already set at this point, so it does not count as a changed setting.
  EXPECT_EQ(option_settings(options), Lines{});
  options.delimiter = ';';
  options.latin1 = false;
  options.columns = {{"Nummer", "sku", true}, {"Titel", "name"}};
  options.upload.existing = upload::ExistingRows::update;
  options.upload.blank = upload::BlankCells::clear;
  options.upload.plan = true;
  options.upload.save_plan = "p.plan";
  options.upload.lookup = upload::Lookup::listing;
  options.upload.absent = upload::Absent::remove;
  // Shares a line with `absent`, as `blank` does with `existing`, so the 16 fields set after the
  // first check give 14 lines.
  options.upload.max_absent = 50;
  options.upload.jobs = 2;
  options.strict = true;
  options.upload.if_log_exists = records::LogChoice::continue_log;
  options.upload.journal = "j.journal";
  options.upload.report = "-";
  options.upload.failed_rows = "retry.csv";
  // The whole list is compared, so a missing, extra or reordered line fails.
  EXPECT_EQ(option_settings(options), (Lines{
                                          {"Delimiter", ";"},
                                          {"Latin-1 Fallback", "no"},
                                          {"Renamed Columns", "Nummer=sku (profile), Titel=name"},
                                          {"Mode", "update (missing: create, blank cells: clear)"},
                                          {"Plan Only", "True"},
                                          {"Save Plan", "p.plan"},
                                          {"Lookup", "listing"},
                                          {"Absent Products", "delete (at most 50)"},
                                          {"Jobs", "2"},
                                          {"Strict", "True"},
                                          {"If Log Exists", "continue"},
                                          {"Journal", "j.journal"},
                                          {"Report", "- (standard output)"},
                                          {"Failed Rows", "retry.csv"},
                                      }));
}

}  // namespace
}  // namespace morv::cli
