/*
 * Drives load_and_decide, check_log_path, inspect_log and log_passes_check over real files in
 * scratch folders. A test writes a log, runs the call with a TestConsole that holds the scripted
 * answers and catches both streams, and compares what was printed and how the call ended with a
 * table's row. Where a file was there to lose, its bytes are read back afterwards, since keeping
 * them is half of what is promised. Results are compared as JSON text through text_of, and
 * expected output is filled in with the scratch path by with_path.
 */
#include "records/log_decision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/run_aborted.h"
#include "records/log_format.h"
#include "scratch.h"
#include "test_console.h"

namespace morv::records {
namespace {

namespace fs = std::filesystem;
using morv::testing::Ending;
using morv::testing::ending_of;
using morv::testing::read_file;
using morv::testing::ScopedTempDir;
using morv::testing::TestConsole;
using morv::testing::write_file;
using nlohmann::ordered_json;

// What the terminal shows when the question is asked. The rules differ on purpose of the
// comparison: 56 dashes above and 55 below, as load_and_decide prints them. The last line is the
// prompt, so no newline ends it. The count of 2 fits only a log with two posted entries.
const char* const BLOCK =
    "--------------------------------------------------------\n"
    " LOG FILE EXISTS: {path}  (2 rows already processed).\n"
    "\t r: run with existing logfile\n"
    "\t d: delete logfile and process all items\n"
    "\t x: exit\n"
    "-------------------------------------------------------\n"
    "What would you like to do?: ";

// The document `contents` stands for, as serialize_log writes it; a canonical log's entries are
// read back from `path`, where they stayed.
std::string text_of(const LogContents& contents, const std::string& path) {
  // Canonical contents hold only offsets, so the file must still have the bytes they were taken
  // from. For a log just replaced by a fresh one, the 19 bytes of {"posted_skus": []} give begin =
  // end = 17, and the piece cut out is empty.
  const std::string entries =
      contents.canonical ? read_file(path).substr(contents.entries_begin,
                                                  contents.entries_end - contents.entries_begin)
                         : contents.entries_text();
  // The skeleton is written with an empty "posted_skus" list, and the entries go in right behind
  // its opening bracket. The text searched for must match serialize_log's spacing exactly, the
  // blank after the colon included.
  std::string text = serialize_log(contents.skeleton);
  const std::string array = R"("posted_skus": [)";
  return text.insert(text.find(array) + array.size(), entries);
}

// Fills in the first {path}, whose six characters are the 6 below. A text without one comes back
// unchanged, which the empty outputs expected of quiet runs rely on.
std::string with_path(std::string text, const std::string& path) {
  auto at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

// Answers are lower-cased but not trimmed, and must be the one letter alone: "R" continues, while
// "r " and "rd" end the run just as "x" does. Anything not understood therefore stops rather than
// uploads.
TEST(LoadAndDecide, Answers) {
  ScopedTempDir dir;
  // Members around "posted_skus", one of them with a non-ASCII text, show that continuing keeps
  // what else the log holds, and in its order.
  const std::string existing = R"({"note": "é", "posted_skus": ["A1", "B2"], "z": 1})";
  const std::string continued =
      "Continue uploading using the logfile, previously uploaded items will not be processed.\n";
  const std::string deleted = "Delete logfile and proceed with full upload.\n";
  // A stop is the run's end, a plain line and status 0.
  const Ending stopped{0, "Exit script, no changes will be made to your data.", true};
  struct Case {
    const char* answer;
    // What follows the prompt on standard output. It is empty for a stop, whose message travels in
    // the RunAborted and not through the screen.
    std::string after_block;
    Ending ending;
    std::string result;
  } cases[] = {
      {"r", continued, {}, serialize_log(ordered_json::parse(existing))},
      {"R", continued, {}, serialize_log(ordered_json::parse(existing))},
      {"d", deleted, {}, R"({"posted_skus": []})"},
      {"D", deleted, {}, R"({"posted_skus": []})"},
      {"x", "", stopped, ""},
      {"r ", "", stopped, ""},
      {"exit", "", stopped, ""},
      {"rd", "", stopped, ""},
  };
  const std::string log = dir.file("products.csv.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    write_file(log, existing);
    TestConsole io({c.answer});
    LogContents result;
    EXPECT_EQ(ending_of([&] { result = load_and_decide(log, io.screen); }), c.ending);
    EXPECT_EQ(io.out.str(), with_path(BLOCK, log) + c.after_block);
    EXPECT_EQ(io.err.str(), "");
    // A negative status stands for a call that returned. After a stop nothing was assigned to
    // `result`, so there is nothing to compare.
    if (c.ending.status < 0) {
      EXPECT_EQ(text_of(result, log), c.result);
    }
    // This holds for "d" too: load_and_decide only returns empty contents to start from and leaves
    // the old log on disk.
    EXPECT_EQ(read_file(log), existing);
  }
}

TEST(LoadAndDecide, NoFileGivesFreshLogWithoutAsking) {
  ScopedTempDir dir;
  TestConsole io;
  LogContents result = load_and_decide(dir.file("none.log"), io.screen);
  // There is no file to cut entries from, so the path is left empty; text_of takes the entries
  // from the contents themselves.
  EXPECT_EQ(text_of(result, ""), R"({"posted_skus": []})");
  EXPECT_EQ(io.out.str(), "");
  EXPECT_EQ(io.err.str(), "");
  // Deciding on a fresh log does not create it.
  EXPECT_FALSE(fs::exists(dir.file("none.log")));
}

// Whatever is at the log's path, nothing is destroyed: an empty file is simply replaced later,
// anything else that is not a log is moved aside under a name of its own.
TEST(LoadAndDecide, UnreadableLogIsKeptAsideAndStartsAfresh) {
  struct Case {
    const char* name;
    std::string bytes;
    // True where the bytes are classified as not JSON and the file gets a second name; false for
    // zero bytes, where there is nothing worth keeping.
    bool kept;
  } cases[] = {
      {"zero bytes", "", false},
      {"not JSON", R"({"posted_skus": [)", true},
      {"not JSON either", "posted_skus", true},
      {"not UTF-8", "{\"posted_skus\": [\"A\xFF\"]}", true},
      {"Latin-1 outside strings", "{\"posted_skus\": []}\xE9", true},
      {"somebody's CSV file", "sku,name\nA1,Chair\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that the name ending in .unreadable.2 is free again.
    ScopedTempDir dir;
    const std::string log = dir.file("items.csv.log");
    write_file(log, c.bytes);
    // With the first name taken, link fails with EEXIST and replace_unreadable goes on to n = 2,
    // which gives the suffix ".unreadable.2". The earlier copy must come through untouched.
    if (c.kept) write_file(log + ".unreadable", "an earlier kept copy");
    TestConsole io;
    LogContents result = load_and_decide(log, io.screen);
    EXPECT_EQ(text_of(result, log), R"({"posted_skus": []})");
    EXPECT_EQ(io.out.str(), "");
    if (c.kept) {
      EXPECT_EQ(io.err.str(),
                "Could not read logfile, using empty log.\nThe unreadable file was "
                "kept as " +
                    log + ".unreadable.2.\n");
      EXPECT_EQ(read_file(log + ".unreadable.2"), c.bytes);
      EXPECT_EQ(read_file(log + ".unreadable"), "an earlier kept copy");
      EXPECT_EQ(read_file(log), R"({"posted_skus": []})") << "a fresh log in its place at once";
    } else {
      EXPECT_EQ(io.err.str(), "Could not read logfile, using empty log.\n");
      EXPECT_EQ(read_file(log), "");
    }
  }
}

TEST(LoadAndDecide, PathThatIsNotARegularFileIsRefused) {
  ScopedTempDir dir;
  // Nobody writes to this FIFO, so opening it for a plain blocking read would hang the test. The
  // path is classified by its status first, and the refusal comes before any open.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const std::string& log :
       {std::string("/dev/null"), std::string("/dev/full"), dir.path(), dir.file("fifo")}) {
    SCOPED_TRACE(log);
    TestConsole io;
    const Ending refusal{1, "Logfile " + log + " is not a regular file; choose another --logfile."};
    // The early check and the load must refuse in the same words, so both are held against one
    // expected ending.
    EXPECT_EQ(ending_of([&] { check_log_path(log); }), refusal);
    EXPECT_EQ(ending_of([&] { load_and_decide(log, io.screen); }), refusal);
    EXPECT_EQ(io.err.str(), "");
  }
  EXPECT_EQ(ending_of([&] { check_log_path(dir.file("missing.log")); }), Ending{});
}

TEST(LoadAndDecide, OtherShapesAreRefusedAndLeftAlone) {
  ScopedTempDir dir;
  const char* cases[] = {
      "[]",
      R"(["A1"])",
      R"("posted_skus")",
      R"({"other": ["A1"]})",
      R"({"posted_skus": "A1"})",
      R"({"posted_skus": {"0": "A1"}})",
      R"({"posted_skus": ["A1", 2]})",
      R"({"posted_skus": [null]})",
      R"({"posted_skus": [], "unfinished": ["A1"]})",
  };
  const std::string log = dir.file("shape.log");
  // Valid JSON whose only trouble is depth: 300 nested lists, which must stay above
  // MAX_LOG_NESTING for the case to mean anything. It has to count as another shape, since a file
  // taken for not JSON would be moved aside.
  std::string too_deep =
      R"({"posted_skus": [], "x": )" + std::string(300, '[') + std::string(300, ']') + "}";
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  all.push_back(too_deep);
  for (const auto& bytes : all) {
    SCOPED_TRACE(bytes.substr(0, 40));
    write_file(log, bytes);
    // A "d" is ready, yet the empty output below shows that the question never came: a file of
    // another shape cannot be answered away.
    TestConsole io({"d"});
    EXPECT_EQ(ending_of([&] { load_and_decide(log, io.screen); }),
              (Ending{1, "Logfile " + log +
                             " is not a resume log (expected an object with a \"posted_skus\" "
                             "list of texts); move it away or choose another --logfile."}));
    EXPECT_EQ(io.out.str(), "");
    EXPECT_EQ(io.err.str(), "");
    EXPECT_EQ(read_file(log), bytes);
  }
}

// --check reads the same classification a run acts on, and changes nothing.
TEST(InspectLog, EveryStateAndWhatCheckSaysOfIt) {
  using State = LogInspection::State;
  ScopedTempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: nothing there; "/": a folder
    State state;
    bool passes;
    std::string err;
  } cases[] = {
      {"nothing there", std::nullopt, State::none, true, ""},
      {"zero bytes", "", State::empty, true, ""},
      {"not JSON", "posted_skus", State::not_json, true,
       "Logfile LOG is not JSON: a run would keep it as LOG.unreadable and start a fresh log.\n"},
      {"another shape", "[1]", State::other_shape, false,
       "Logfile LOG is not a resume log (expected an object with a \"posted_skus\" list of "
       "texts); move it away or choose another --logfile.\n"},
      {"a folder", "/", State::not_regular, false,
       "Logfile LOG is not a regular file; choose another --logfile.\n"},
      {"a log", R"({"posted_skus": ["A1", "B2"], "unfinished": {"C3": null}})", State::log, true,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.file("log" + std::to_string(++n));
    // A nullopt compares unequal to "/" and then fails the second test as well, so for that case
    // nothing is created.
    if (c.bytes == "/") {
      fs::create_directory(log);
    } else if (c.bytes) {
      write_file(log, *c.bytes);
    }
    const LogInspection found = inspect_log(log);
    EXPECT_EQ(found.state, c.state);
    TestConsole io;
    EXPECT_EQ(log_passes_check(found, log, io.screen), c.passes);
    std::string err = c.err;
    // The message for a file that is not JSON names the log twice, so one replacement would not
    // do.
    for (auto at = err.find("LOG"); at != std::string::npos; at = err.find("LOG", at + 1)) {
      err.replace(at, 3, log);
    }
    EXPECT_EQ(io.err.str(), err);
    EXPECT_EQ(io.out.str(), "");
    if (c.bytes && c.bytes != "/") {
      EXPECT_EQ(read_file(log), *c.bytes) << "only read";
    }
    // "C3" is unfinished, not posted: it must be missing from the set, and it counts as one
    // unfinished product even though its id is null.
    if (c.state == State::log) {
      EXPECT_TRUE(found.posted().contains("A1") && found.posted().contains("B2"));
      EXPECT_FALSE(found.posted().contains("C3"));
      EXPECT_EQ(found.posted().size(), 2u);
      EXPECT_EQ(found.unfinished_count(), 1u);
    } else {
      // inspect_log resets the contents for whatever is not a log, so entries read before the
      // trouble was found do not leak out.
      EXPECT_TRUE(found.posted().empty());
      EXPECT_EQ(found.unfinished_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace morv::records

namespace morv::records {
namespace {

// Answered in advance, the block is a record of the run; a quiet run leaves it out with the
// line after the answer, and only the end of a stop stays.
TEST(LoadAndDecide, AnsweredInAdvanceQuietShowsNothing) {
  // Like BLOCK but for one row and without the prompt, because an answer given in advance means
  // that ask is not called.
  const std::string block =
      "--------------------------------------------------------\n"
      " LOG FILE EXISTS: {path}  (1 rows already processed).\n"
      "\t r: run with existing logfile\n"
      "\t d: delete logfile and process all items\n"
      "\t x: exit\n"
      "-------------------------------------------------------\n";
  struct Case {
    LogChoice choice;
    bool quiet;
    std::string out;
    Ending ending;
  } cases[] = {
      {LogChoice::continue_log,
       false,
       block + "Continue uploading using the logfile, previously uploaded items will not be "
               "processed.\n",
       {}},
      {LogChoice::restart, false, block + "Delete logfile and proceed with full upload.\n", {}},
      {LogChoice::continue_log, true, "", {}},
      {LogChoice::restart, true, "", {}},
      {LogChoice::stop, true, "", {0, "Exit script, no changes will be made to your data.", true}},
  };
  for (const auto& c : cases) {
    // A number of its own for each pair: continue_log is 1, giving 2, or 3 when quiet; restart
    // gives 4 and 5, and a quiet stop 7.
    SCOPED_TRACE(static_cast<int>(c.choice) * 2 + c.quiet);
    ScopedTempDir dir;
    const std::string log = dir.write("items.csv.log", R"({"posted_skus": ["A1"]})");
    TestConsole io;
    io.console.set_quiet(c.quiet);
    // A quiet stop still has its full ending, since the message is thrown and not printed by
    // load_and_decide.
    EXPECT_EQ(ending_of([&] { load_and_decide(log, io.screen, c.choice); }), c.ending);
    EXPECT_EQ(io.out.str(), with_path(c.out, log));
    EXPECT_EQ(io.err.str(), "");
  }
}

// Ids belong to the service that gave them: a log whose unfinished products name another
// service is not continued against this one; everything else goes on as before.
TEST(LoadAndDecide, UnfinishedProductsOfAnotherServiceAreNotContinued) {
  const std::string theirs =
      R"({"posted_skus": ["A1"], "unfinished": {"B2": 7}, "server": "http://a:1"})";
  struct Case {
    const char* what;
    std::string bytes;
    const char* answer;
    bool refused;
  } cases[] = {
      {"another service", theirs, "r", true},
      {"this service",
       R"({"posted_skus": ["A1"], "unfinished": {"B2": 7}, "server": "http://b:2"})", "r", false},
      {"no service named (an older log)", R"({"posted_skus": ["A1"], "unfinished": {"B2": 7}})",
       "r", false},
      {"nothing unfinished", R"({"posted_skus": ["A1"], "server": "http://a:1"})", "r", false},
      {"started afresh", theirs, "d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string log = dir.write("items.csv.log", c.bytes);
    TestConsole io({c.answer});
    EXPECT_EQ(ending_of([&] { load_and_decide(log, io.screen, LogChoice::ask, "http://b:2"); }),
              (c.refused ? Ending{1, "Logfile " + log +
                                         " holds products left unfinished on http://a:1, but this "
                                         "run uses http://b:2; nothing was sent. To finish them, "
                                         "run with --server http://a:1; otherwise choose another "
                                         "--logfile, or start the log afresh with --if-log-exists "
                                         "restart."}
                         : Ending{}));
    EXPECT_EQ(io.err.str(), "");
    // Neither a refusal nor a decision to go on writes to the log.
    EXPECT_EQ(read_file(log), c.bytes);
  }
}

}  // namespace
}  // namespace morv::records
