/*
 * Checks the undo journal from both sides: the bytes JournalWriter puts in a file, and what
 * read_journal makes of them or of lines written by hand. Inner blocks end a writer's life, which
 * syncs and closes the journal, before the next step reads or reopens it. Failures go through
 * ending_of, which turns an aborted run into an exit code and a message that can be compared.
 */
#include "records/journal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

#include "base/run_aborted.h"
#include "csv_input/header.h"
#include "scratch.h"
#include "test_console.h"

namespace morv::records {
namespace {

using morv::testing::Ending;
using morv::testing::ending_of;
using morv::testing::read_file;
using morv::testing::ScopedTempDir;
using morv::testing::TestConsole;
using morv::testing::write_file;
using nlohmann::ordered_json;
using service::ProductId;

constexpr const char* SERVER = "http://127.0.0.1:8080";
// A run's start, and the header line it writes.
const auto STARTED = TestConsole::when();
// Matches byte for byte what a writer given SERVER, "run.log", STARTED and the id "r1" puts first.
// A change to any of these, or to the order of the header's members, has to be made here too.
const std::string HEADER_LINE =
    R"({"run":"r1","server":"http://127.0.0.1:8080","log":"run.log","time":"2023-11-14T22:13:20Z"})"
    "\n";

// A change that strains the round trip: letters outside ASCII in the SKU and in a value, a price
// that is a number before and text after, and extra content where there was none, so that a null
// `kiv_before` has a meaning.
JournalEntry update_line() {
  JournalEntry entry{"Größe-1", ProductId::number("17")};
  entry.before = {{"price", 10}, {"name", "Lamp"}};
  entry.after = {{"price", "12"}, {"name", "Lämp"}};
  entry.kiv_before = nullptr;
  entry.kiv_after = {{"custom", "x"}};
  return entry;
}

// The counterpart with a text id, written "p-9" in quotes where update_line's 17 has none. The
// null price must stay in `after`, since the line holds the product as sent.
JournalEntry create_line() {
  return create_entry("B2", ProductId::text("p-9"),
                      ordered_json{{"sku", "B2"}, {"name", "Chair"}, {"price", nullptr}},
                      std::nullopt);
}

// Compares member by member, so a failure shows which one differs. Objects of ordered_json are
// equal only with their members in the same order, so the order is checked as well. `refused` is
// not compared; the test that sets it looks at it directly.
void expect_same(const JournalEntry& read, const JournalEntry& written) {
  EXPECT_EQ(read.sku, written.sku);
  EXPECT_EQ(read.id, written.id);
  EXPECT_EQ(read.action, written.action);
  EXPECT_EQ(read.before, written.before);
  EXPECT_EQ(read.after, written.after);
  EXPECT_EQ(read.kiv_before, written.kiv_before);
  EXPECT_EQ(read.kiv_after, written.kiv_after);
}

TEST(Journal, RoundTripAcrossRuns) {
  ScopedTempDir dir;
  const std::string path = default_journal_path(dir.file("run.log"));
  EXPECT_EQ(path, dir.file("run.log.journal"));
  {
    JournalWriter journal(path, SERVER, "run.log", STARTED, "r1");
    EXPECT_EQ(journal.run_id(), "r1");
    journal.add(update_line());
    journal.add(create_line());
    journal.sync();
    journal.sync();  // nothing new: no second flush
    // One flush covers the header and both changes. The count would be higher if the constructor
    // or add() flushed by itself.
    EXPECT_EQ(journal.syncs(), 1u);
  }
  EXPECT_EQ(read_file(path),
            HEADER_LINE +
                R"({"sku":"Gr\u00f6\u00dfe-1","id":17,"action":"update",)"
                R"("before":{"price":10,"name":"Lamp"},"after":{"price":"12","name":"L\u00e4mp"},)"
                R"("kiv_before":null,"kiv_after":{"custom":"x"}})"
                "\n"
                R"({"sku":"B2","id":"p-9","action":"create","before":{},)"
                R"("after":{"sku":"B2","name":"Chair","price":null},"kiv_before":null,)"
                R"("kiv_after":null})"
                "\n");
  {
    // The first writer has to be closed by now, since a journal held by another run is refused.
    // With no id passed, this run draws a random one.
    JournalWriter second(path, "https://other.example", "other.log", STARTED);
    EXPECT_EQ(second.run_id().size(), 8u) << "a random id of its own";
    EXPECT_NE(second.run_id(), "r1");
    second.add(update_line());
  }  // closing syncs what is left

  JournalContents contents = read_journal(path);
  ASSERT_EQ(contents.runs.size(), 2u);
  EXPECT_EQ(contents.runs[0].id, "r1");
  EXPECT_EQ(contents.runs[0].header.server, SERVER);
  EXPECT_EQ(contents.runs[0].header.log, "run.log");
  EXPECT_EQ(contents.runs[0].header.time, "2023-11-14T22:13:20Z");
  EXPECT_EQ(contents.runs[1].header.server, "https://other.example");
  ASSERT_EQ(contents.runs[0].entries.size(), 2u);
  expect_same(contents.runs[0].entries[0], update_line());
  expect_same(contents.runs[0].entries[1], create_line());
  ASSERT_EQ(contents.runs[1].entries.size(), 1u);
  expect_same(contents.runs[1].entries[0], update_line());
  EXPECT_FALSE(contents.runs[0].undone);
  EXPECT_EQ(contents.torn_lines, 0u);

  // An undo that put a run back says so at the end.
  mark_undone(path, "r1");
  // The leading line break proves that the mark stands on a line of its own.
  const std::string undone = "\n{\"undone\":\"r1\"}\n";
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(bytes.size() - undone.size()), undone);
  contents = read_journal(path);
  // The mark comes after the second run's lines and still counts for the first: it is matched by
  // the id it names, not by where it stands.
  EXPECT_TRUE(contents.runs[0].undone);
  EXPECT_FALSE(contents.runs[1].undone);
}

// Headers written before runs had ids name their runs by their place; a create is written before
// its answer (no id), again with its id, or as refused; an "undone" line of no run is skipped.
TEST(Journal, OlderHeadersCreatesAwaitingTheirIdAndRefusedOnes) {
  // Without "run", the reader numbers the headers from 1. The same text used twice below therefore
  // gives two distinct runs, "#1" and "#2".
  const std::string old_header = R"({"server":"s","log":"l","time":"2023-11-14T22:13:20Z"})"
                                 "\n";
  // Neither extra-content member is present here, and the line is still accepted as a change.
  const std::string pending =
      R"({"sku":"N1","id":null,"action":"create","before":{},"after":{"sku":"N1"}})"
      "\n";
  const std::string refused = R"({"sku":"N2","id":null,"action":"create","before":{},)"
                              R"("after":{"sku":"N2"},"refused":true})"
                              "\n";
  testing::ScratchFile file("j", old_header + pending + old_header + refused +
                                     R"({"undone":"#2"})"
                                     "\n"
                                     R"({"undone":"gone"})"
                                     "\n");
  const JournalContents contents = read_journal(file.path());
  ASSERT_EQ(contents.runs.size(), 2u);
  EXPECT_EQ(contents.runs[0].id, "#1");
  EXPECT_EQ(contents.runs[1].id, "#2");
  EXPECT_FALSE(contents.runs[0].undone);
  EXPECT_TRUE(contents.runs[1].undone);
  ASSERT_EQ(contents.runs[0].entries.size(), 1u);
  // Tests whether there is an id at all: a null in the file is read as no id.
  EXPECT_FALSE(contents.runs[0].entries[0].id);
  EXPECT_FALSE(contents.runs[0].entries[0].refused);
  ASSERT_EQ(contents.runs[1].entries.size(), 1u);
  EXPECT_TRUE(contents.runs[1].entries[0].refused);

  // What the writer makes of such lines reads back the same.
  ScopedTempDir dir;
  {
    JournalWriter journal(dir.file("j"), SERVER, "run.log", STARTED, "r1");
    JournalEntry entry =
        create_entry("N3", std::nullopt, ordered_json{{"sku", "N3"}}, std::nullopt);
    // The same create is added twice, first awaiting its answer and then refused. The reader does
    // not merge the two lines; whoever uses the entries gets both, in file order.
    journal.add(entry);
    entry.refused = true;
    journal.add(entry);
  }
  const JournalContents written = read_journal(dir.file("j"));
  ASSERT_EQ(written.runs[0].entries.size(), 2u);
  EXPECT_FALSE(written.runs[0].entries[0].id);
  EXPECT_TRUE(written.runs[0].entries[1].refused);
}

// A run killed in the middle of a line: the next run starts on a fresh line, and the reader
// skips the cut line alone, wherever it is.
TEST(Journal, TornLineSkippedAndNextRunStartsOnAFreshLine) {
  ScopedTempDir dir;
  const std::string path = dir.file("j");
  const std::string cut = R"({"sku":"C3","id":4,"act)";
  // The file ends in the middle of a member name, with no line break, as a killed run would leave
  // it.
  write_file(path, HEADER_LINE + cut);
  {
    JournalWriter journal(path, SERVER, "run.log", STARTED, "r1");
    journal.add(create_line());
  }
  // The line break after the cut text comes from the new writer. Only the start of the file is
  // compared, up to the new run's first change.
  const std::string start = HEADER_LINE + cut + "\n" + HEADER_LINE + R"({"sku":"B2",)";
  EXPECT_EQ(read_file(path).substr(0, start.size()), start);

  JournalContents contents = read_journal(path);
  // Both headers carry the id "r1" and still make two runs, as each header line opens a new one.
  ASSERT_EQ(contents.runs.size(), 2u);
  EXPECT_TRUE(contents.runs[0].entries.empty());
  ASSERT_EQ(contents.runs[1].entries.size(), 1u);
  EXPECT_EQ(contents.runs[1].entries[0].sku, "B2");
  EXPECT_EQ(contents.torn_lines, 1u);

  // Cut again at the end: skipped the same way.
  write_file(path, read_file(path) + cut);
  contents = read_journal(path);
  EXPECT_EQ(contents.runs[1].entries.size(), 1u);
  // The file is read anew from the top, so the count is one cut line before the second header plus
  // one at the end.
  EXPECT_EQ(contents.torn_lines, 2u);
}

TEST(Journal, LinesThatAreNotJournalLinesAreRefused) {
  const std::string change = R"({"sku":"A","id":1,"action":"update","before":{},"after":{}})";
  struct Case {
    const char* name;
    std::string bytes;
    int line;
  } cases[] = {
      {"not JSON, no run after it", HEADER_LINE + "not json\n" + change + "\n", 2},
      {"not an object", HEADER_LINE + "[1,2]\n", 2},
      {"a change before any header", change + "\n" + HEADER_LINE, 1},
      {"an unknown action",
       HEADER_LINE + R"({"sku":"A","id":1,"action":"rename","before":{},"after":{}})" + "\n", 2},
      {"an id that cannot name a product",
       HEADER_LINE + R"({"sku":"A","id":"..","action":"update","before":{},"after":{}})" + "\n", 2},
      {"before is not an object",
       HEADER_LINE + R"({"sku":"A","id":1,"action":"update","before":[],"after":{}})" + "\n", 2},
      {"a header without its time", HEADER_LINE + R"({"server":"s","log":"l"})" + "\n", 2},
      {"a torn-looking line after empty lines, then a change",
       HEADER_LINE + "\n\n{\"sku\n" + change + "\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchFile file("j", c.bytes);
    EXPECT_EQ(ending_of([&] { read_journal(file.path()); }),
              (Ending{1, "Could not read journal " + file.path() + ": line " +
                             std::to_string(c.line) + " is not a header or a change line."}));
  }
}

TEST(Journal, UnreadableAndUnwritablePaths) {
  ScopedTempDir dir;
  // A directory can be opened for reading, so the reader needs a check of its own, while opening
  // it for writing already fails with the system's reason. /dev/null does open for writing and is
  // turned down for its type. The writer creates a missing file but not a missing folder.
  struct Case {
    std::string path;
    bool write;
    std::string message;
  } cases[] = {
      {dir.file("missing"), false,
       "Could not read journal " + dir.file("missing") + ": No such file or directory."},
      {dir.path(), false, "Could not read journal " + dir.path() + ": not a regular file."},
      {dir.file("no/j"), true,
       "Could not write journal " + dir.file("no/j") + ": No such file or directory."},
      {dir.path(), true, "Could not write journal " + dir.path() + ": Is a directory."},
      {"/dev/null", true, "Could not write journal /dev/null: not a regular file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ending_of([&] {
                if (c.write) {
                  // Constructing the writer is enough to fail: it opens the file and writes the
                  // header, so a run learns of a bad path before it adds a change.
                  JournalWriter journal(c.path, SERVER, "run.log", STARTED);
                } else {
                  read_journal(c.path);
                }
              }),
              (Ending{1, c.message}));
  }
}

TEST(Journal, DiskFullEndsTheRunNamingTheJournal) {
  ScopedTempDir dir;
  const std::string path = dir.file("j");
  JournalWriter journal(path, SERVER, "run.log", STARTED);

  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
  // EFBIG, which the writer can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // The random id has eight characters where HEADER_LINE has the two of "r1", so the header
  // already in the file is 6 bytes longer. Of the 10 spare bytes 4 are left, and the change is cut
  // after them.
  limit.rlim_cur = HEADER_LINE.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The ending is kept and compared later, because the limit holds for the whole process and is
  // lifted first.
  const Ending ending = ending_of([&] { journal.add(update_line()); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(ending, (Ending{1, "Could not write journal " + path + ": File too large."}));
  // What was cut is skipped by the reader.
  EXPECT_EQ(read_journal(path).torn_lines, 1u);
}

// The writer never writes a line the reader refuses: a change that would take more than
// 256 MiB (43 MiB of control characters, each written as \u0001) ends the run naming its SKU, and
// the journal keeps the lines before it.
TEST(Journal, NoLineLongerThanTheReaderTakes) {
  ScopedTempDir dir;
  const std::string path = dir.file("j");
  {
    JournalWriter journal(path, SERVER, "run.log", STARTED);
    journal.add(update_line());
    JournalEntry huge = update_line();
    huge.sku = "H1";
    huge.after["name"] = std::string(43u << 20, '\x01');
    EXPECT_EQ(ending_of([&] { journal.add(huge); }),
              (Ending{1, "Could not write journal " + path +
                             ": the change of SKU H1 takes a line of 259 MiB, longer than the 256 "
                             "MiB a journal line may be; nothing was sent for it."}));
  }
  const JournalContents read = read_journal(path);
  ASSERT_EQ(read.runs.size(), 1u);
  EXPECT_EQ(read.runs[0].entries.size(), 1u);
}

TEST(Journal, NewFileModeFollowsTheUmask) {
  ScopedTempDir dir;
  // The umask belongs to the whole process, so it is put back as soon as the file exists.
  mode_t old_mask = ::umask(027);
  { JournalWriter journal(dir.file("j"), SERVER, "run.log", STARTED); }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("j").c_str(), &st), 0);
  // 0666 less 027 leaves 0640: the group loses writing, and others lose everything.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The header's time: UTC, whole seconds (a fraction is cut, never rounded up).
TEST(Journal, UtcTime) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The last case is one millisecond before noon on a leap day: rounding would give 12:00:00,
  // cutting gives 11:59:59.
  struct Case {
    system_clock::time_point when;
    const char* expected;
  } cases[] = {
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
      {TestConsole::when(), "2023-11-14T22:13:20Z"},
      {system_clock::time_point(seconds(951'825'599) + std::chrono::milliseconds(999)),
       "2000-02-29T11:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(utc_time(c.when), c.expected);
  }
}

// A create's line holds the product as sent and its extra content.
TEST(Journal, EntryOfACreate) {
  JournalEntry entry = create_entry("B", ProductId::text("b"), ordered_json{{"sku", "B"}},
                                    ordered_json{{"custom", "c"}});
  EXPECT_EQ(entry.action, JournalAction::create);
  // An empty object, not null: the reader refuses a change line whose "before" is not an object.
  EXPECT_EQ(entry.before, ordered_json::object());
  EXPECT_EQ(entry.after, ordered_json({{"sku", "B"}}));
  EXPECT_TRUE(entry.kiv_before.is_null());
  EXPECT_EQ(entry.kiv_after, ordered_json({{"custom", "c"}}));
}

}  // namespace
}  // namespace morv::records
