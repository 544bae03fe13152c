/*
 * Checks `output_clash` against paths in a scratch folder, one table of cases per test. Files,
 * symlinks and a hard link are made first, so that the cases can name one file in several
 * spellings; each case then builds a list of outputs and looks at the message that comes back. The
 * first test passes an input and a log and searches for a part of the message; the second passes
 * outputs alone and compares the message whole.
 */
#include "cli/output_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "scratch.h"

namespace morv::cli {
namespace {

using morv::testing::ScopedTempDir;

// Every way a run's output could land on the input or on another output's file: the same
// path, a link, a hard link, a link through a folder, a file yet to be made, a temporary or a
// kept copy of another; and names that only look close.
TEST(OutputClash, Table) {
  ScopedTempDir dir;
  const std::string input = dir.write("items.csv", "sku,name\n");
  const std::string log = dir.file("items.csv.log");  // not there yet
  const std::string existing_log = dir.write("old.log", "{}");
  const std::string retry = dir.file("retry.csv");
  // `to` is stored as the link's own text, and a relative target is resolved from the folder the
  // link lies in, so "items.csv" means the one in `dir`. A failed symlink is only an EXPECT,
  // because an ASSERT returns without a value and cannot stand in a lambda that returns a string.
  const auto link = [&](const std::string& name, const std::string& to) {
    const std::string path = dir.file(name);
    EXPECT_EQ(::symlink(to.c_str(), path.c_str()), 0);
    return path;
  };
  const std::string input_link = link("input-link.csv", "items.csv");
  const std::string log_link = link("log-link.json", "items.csv.log");  // dangling until written
  // Points at the scratch folder itself, so here/retry.csv and retry.csv are one file.
  const std::string folder_link = link("here", ".");
  const std::string hard = dir.file("hard.log");
  // A hard link needs a file that exists, hence old.log rather than `log`, which is not written.
  ASSERT_EQ(::link(existing_log.c_str(), hard.c_str()), 0);
  const std::string real_log_link = link("linked.log", "real.log");

  // Temporaries are expected as a dot, the output's name, a dot and six letters or digits:
  // .retry.csv.AbC123 clashes, while AbC12 (five) and AbC12! (a mark) do not.
  struct Case {
    const char* what;
    std::string log;
    std::string report, failed;  // "" for none
    std::string message;         // "" for no clash
  } cases[] = {
      {"nothing in common", log, dir.file("report.csv"), retry, ""},
      {"report is the input", log, input, "", "--report " + input + " is the input file itself"},
      {"report links to the input", log, input_link, "", "is the input file itself"},
      {"failed rows are the log", log, "", log, "--failed-rows " + log + " is the resume log"},
      {"report is the log yet to be made, written otherwise", log, dir.path() + "/./items.csv.log",
       "", "is the resume log"},
      {"report links to where the log will be", log, log_link, "", "is the resume log"},
      {"report reaches the log through a linked folder", log, folder_link + "/items.csv.log", "",
       "is the resume log"},
      {"report is a hard link of the log", existing_log, hard, "", "is the resume log"},
      {"report and failed rows alike", log, retry, dir.path() + "/here/retry.csv",
       "--report and --failed-rows name the same file"},
      {"report over a temporary of the failed rows", log, dir.file(".retry.csv.AbC123"), retry,
       "--report " + dir.file(".retry.csv.AbC123") +
           " would be written over a temporary file of --failed-rows"},
      {"failed rows over a temporary of the log", log, "", dir.file(".items.csv.log.zz9ZZ9"),
       "would be written over a temporary file of --logfile"},
      {"report links to a temporary of the log", log, link("t", ".items.csv.log.000000"), "",
       "would be written over a temporary file of --logfile"},
      {"log over a temporary of the failed rows", dir.file(".retry.csv.qwerty"), "", retry,
       "--logfile " + dir.file(".retry.csv.qwerty") +
           " would be written over a temporary file of --failed-rows"},
      {"the temporary of a linked log is beside its target", real_log_link, "",
       dir.file(".real.log.A1b2C3"), "temporary file of --logfile"},
      {"report where the log keeps an unreadable one", log, "", log + ".unreadable.3",
       "is where --logfile keeps an unreadable log it replaces"},
      {"five random letters are not a temporary", log, dir.file(".retry.csv.AbC12"), retry, ""},
      {"nor is a punctuation mark", log, dir.file(".retry.csv.AbC12!"), retry, ""},
      {"nor a name of another folder", log, dir.file("sub/.retry.csv.AbC123"), retry, ""},
      {"a kept copy has digits after it", log, log + ".unreadable.x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flags differ by output, and the cases follow them: both set for the log, the first for
    // the failed rows, none for the report, whose temporaries no case expects.
    std::vector<OutputFile> outputs = {{"--logfile", c.log, true, true}};
    if (!c.report.empty()) outputs.push_back({"--report", c.report});
    if (!c.failed.empty()) outputs.push_back({"--failed-rows", c.failed, true});
    const auto clash = output_clash(input, outputs);
    if (c.message.empty()) {
      EXPECT_FALSE(clash) << *clash;
    } else {
      // Must end the test when there is no clash, since the next line dereferences it.
      ASSERT_TRUE(clash);
      EXPECT_NE(clash->find(c.message), std::string::npos) << *clash;
    }
  }
}

// A run without input or resume log (an export): its outputs meet only one another.
TEST(OutputClash, WithoutInputOrLog) {
  ScopedTempDir dir;
  // The export is not created here, so its clashes have to be found by name.
  const std::string target = dir.file("catalogue.csv");
  const std::string link = dir.file("link.csv");
  ASSERT_EQ(::symlink("catalogue.csv", link.c_str()), 0);
  struct Case {
    const char* what;
    std::string report;
    std::string message;  // "" for no clash
  } cases[] = {
      {"apart", dir.file("report.csv"), ""},
      {"the same path", target, "--export and --report name the same file"},
      {"a link to where the export will be", link, "--export and --report name the same file"},
      {"over the export's temporary", dir.file(".catalogue.csv.AbC123"),
       "--report " + dir.file(".catalogue.csv.AbC123") +
           " would be written over a temporary file of --export; choose another path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto clash = output_clash({{"--export", target, true}, {"--report", c.report}});
    // No clash becomes "", so one comparison serves both kinds of case.
    EXPECT_EQ(clash.value_or(""), c.message);
  }
}

}  // namespace
}  // namespace morv::cli
