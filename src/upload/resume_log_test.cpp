/*
 * Pins the exact bytes of the resume log from loading to closing: how a document is serialized,
 * what an existing file and the user's answer lead to, and how ResumeLog changes the file with
 * each SKU. The shared fixture supplies a scratch folder and a console over string streams, so a
 * test can compare the file, both outputs and the abort status for one call. In the expected
 * values, status -1 means the call returned without ending the run.
 */
#include "upload/resume_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/run_aborted.h"
#include "scratch.h"
#include "subprocess.h"
#include "test_console.h"

namespace morv::upload {
namespace {

namespace fs = std::filesystem;
using morv::testing::aborted_status;
using morv::testing::read_file;
using nlohmann::ordered_json;

// A console over string streams, and a scratch folder of its own that is kept when the test fails.
class LogTest : public ::testing::Test {
 protected:
  // A fresh console answering with `answers`; what it shows goes to out_ and err_.
  base::Console& console(std::deque<std::string> answers = {}) {
    // The console is built on *input_, so the input has to exist first. A second call replaces
    // both objects, so a reference returned earlier must not be used after it. out_ and err_ are
    // not emptied here; tests that loop over cases clear them themselves.
    input_ = std::make_unique<base::ScriptedLines>(std::move(answers));
    console_ = std::make_unique<base::Console>(out_, err_, *input_, false, false, interrupts_);
    return *console_;
  }
  std::string path(const char* name) const { return dir_.file(name); }
  static void write_file(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }

  // Members are destroyed in reverse order, so console_ must stay last: it goes before the
  // streams, interrupts and input it was given.
  morv::testing::ScopedTempDir dir_;
  std::ostringstream out_, err_;
  base::ManualInterrupts interrupts_;
  std::unique_ptr<base::ScriptedLines> input_;
  std::unique_ptr<base::Console> console_;
};

TEST(SerializeLog, Bytes) {
  struct Case {
    const char* name;
    ordered_json doc;
    const char* expected;
  } cases[] = {
      {"fresh", fresh_log(), R"({"posted_skus": []})"},
      {"two SKUs", {{"posted_skus", {"A1", "B2"}}}, R"({"posted_skus": ["A1", "B2"]})"},
      {"non-ASCII and escapes",
       {{"posted_skus", {"Größe-1", "€5", "\xF0\x9F\x98\x80", "tab\there \"q\" \\", "\x7f"}}},
       R"({"posted_skus": ["Gr\u00f6\u00dfe-1", "\u20ac5", "\ud83d\ude00", )"
       R"("tab\there \"q\" \\", "\u007f"]})"},
      {"other members kept in order",
       ordered_json::parse(R"({ "zeta": {"by": "é", "n": [1, 2.5, null, true, {}]},
                                "posted_skus": [ "X" ],
                                "alpha": "a", "ü": [] })"),
       R"({"zeta": {"by": "\u00e9", "n": [1, 2.5, null, true, {}]}, "posted_skus": ["X"], )"
       R"("alpha": "a", "\u00fc": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_log(c.doc), c.expected);
  }
}

// The row count is fixed text, so this matches only logs holding two SKUs. There is no line break
// after the question, so the reply's text follows directly on the same line.
const char* const BLOCK =
    "--------------------------------------------------------\n"
    " LOG FILE EXISTS: {path}  (2 rows already processed).\n"
    "\t r: run with existing logfile\n"
    "\t d: delete logfile and process all items\n"
    "\t x: exit\n"
    "-------------------------------------------------------\n"
    "What would you like to do?: ";

std::string with_path(std::string text, const std::string& path) {
  auto at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

using LoadAndDecide = LogTest;

// Only a lone r or d, in either case, goes on; every other answer tried, even "r " with a trailing
// space, ends the run with status 0.
TEST_F(LoadAndDecide, Answers) {
  const std::string existing = R"({"note": "é", "posted_skus": ["A1", "B2"], "z": 1})";
  const std::string continued =
      "Continue uploading using the logfile, previously uploaded items will not be processed.\n";
  const std::string deleted = "Delete logfile and proceed with full upload.\n";
  const std::string stopped = "Exit script, no changes will be made to your data.\n";
  struct Case {
    const char* answer;
    std::string after_block;
    int status;
    std::string result;
  } cases[] = {
      {"r", continued, -1, serialize_log(ordered_json::parse(existing))},
      {"R", continued, -1, serialize_log(ordered_json::parse(existing))},
      {"d", deleted, -1, R"({"posted_skus": []})"},
      {"D", deleted, -1, R"({"posted_skus": []})"},
      {"x", stopped, 0, ""},
      {"r ", stopped, 0, ""},
      {"exit", stopped, 0, ""},
      {"rd", stopped, 0, ""},
  };
  const std::string log = path("products.csv.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    write_file(log, existing);
    out_.str("");
    err_.str("");
    ordered_json result;
    int status = aborted_status([&] { result = load_and_decide(log, console({c.answer})); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out_.str(), with_path(BLOCK, log) + c.after_block);
    EXPECT_EQ(err_.str(), "");
    // After an abort nothing was assigned, so result is still null and has no log to compare.
    if (c.status < 0) {
      EXPECT_EQ(serialize_log(result), c.result);
    }
    // This holds for "d" too: the answer only changes the document returned, not the file.
    EXPECT_EQ(read_file(log), existing);
  }
}

TEST_F(LoadAndDecide, NoFileGivesFreshLogWithoutAsking) {
  ordered_json result = load_and_decide(path("none.log"), console());
  EXPECT_EQ(serialize_log(result), R"({"posted_skus": []})");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(fs::exists(path("none.log")));
}

// Content that cannot be parsed counts as an empty log, with a message but no question. Reading
// /dev/full yields zero bytes without end, so a loader that read up to the end of the file would
// hang here.
TEST_F(LoadAndDecide, UnreadableLogStartsAfresh) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: use `target` as it is
    std::string target;
  } cases[] = {
      {"zero bytes", "", path("log")},
      {"not JSON", R"({"posted_skus": [)", path("log")},
      {"not JSON either", "posted_skus", path("log")},
      {"not UTF-8", "{\"posted_skus\": [\"A\xFF\"]}", path("log")},
      {"Latin-1 outside strings", "{\"posted_skus\": []}\xE9", path("log")},
      {"device that never ends", nullptr, "/dev/full"},
      {"folder", nullptr, dir_.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string is still a non-null pointer, so the "zero bytes" case does create a file;
    // only nullptr leaves the target as it is.
    if (c.bytes) write_file(c.target, c.bytes);
    out_.str("");
    err_.str("");
    ordered_json result = load_and_decide(c.target, console());
    EXPECT_EQ(serialize_log(result), R"({"posted_skus": []})");
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "Could not read logfile, using empty log.\n");
    if (c.bytes) {
      EXPECT_EQ(read_file(c.target), c.bytes);
    }
  }
}

// Valid JSON of the wrong shape ends the run instead of counting as empty. The console has "d"
// ready, yet out_ stays empty, which shows that the refusal comes before the question.
TEST_F(LoadAndDecide, OtherShapesAreRefusedAndLeftAlone) {
  const char* cases[] = {
      "[]",
      R"(["A1"])",
      R"("posted_skus")",
      R"({"other": ["A1"]})",
      R"({"posted_skus": "A1"})",
      R"({"posted_skus": {"0": "A1"}})",
      R"({"posted_skus": ["A1", 2]})",
      R"({"posted_skus": [null]})",
  };
  const std::string log = path("shape.log");
  // The SKU list here is well formed; the nesting of 300 arrays alone causes the refusal.
  std::string too_deep =
      R"({"posted_skus": [], "x": )" + std::string(300, '[') + std::string(300, ']') + "}";
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  all.push_back(too_deep);
  for (const auto& bytes : all) {
    SCOPED_TRACE(bytes.substr(0, 40));
    write_file(log, bytes);
    out_.str("");
    err_.str("");
    EXPECT_EQ(aborted_status([&] { load_and_decide(log, console({"d"})); }), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "Logfile " + log +
                              " is not a resume log (expected an object with a \"posted_skus\" "
                              "list of texts); move it away or choose another --logfile.\n");
    EXPECT_EQ(read_file(log), bytes);
  }
}

using ResumeLogTest = LogTest;

TEST_F(ResumeLogTest, FileEqualsFullRewriteAfterEveryRecord) {
  const std::string log = path("run.log");
  write_file(log, std::string(500, 'x'));  // a longer old file is cut, not overlaid
  base::Console& c = console();
  c.set_verbose(true);
  const auto now = std::chrono::system_clock::now();
  // A fixed clock gives both trace lines the same stamp, so the output can be compared exactly.
  c.set_clock([now] { return now; });
  ordered_json start = ordered_json::parse(
      R"({"first": 1, "posted_skus": ["old-1"], "after": {"k": ["v", "é"]}, "last": null})");
  ResumeLog resume(log, start, c);
  const std::string stamp = base::format_trace_time(now);
  EXPECT_EQ(out_.str(),
            stamp + " writing log_data (1) to the logfile \n" + stamp + " log_data saved\n");
  EXPECT_EQ(read_file(log), serialize_log(start));

  const char* skus[] = {"A1", "B-2", "Größe", "\xF0\x9F\x98\x80", "\"quoted\"", ""};
  for (const char* sku : skus) {
    SCOPED_TRACE(sku);
    resume.record(sku);
    // start is a second copy, extended independently of the log. The members after the array must
    // move along with each SKU, so a tail written short or at the wrong offset shows up at once.
    start["posted_skus"].push_back(sku);
    EXPECT_EQ(serialize_log(resume.data()), serialize_log(start));
    EXPECT_EQ(read_file(log), serialize_log(start));
  }
  // The literal catches an error that serialize_log and the file would share, which the
  // comparisons in the loop cannot see.
  EXPECT_EQ(read_file(log),
            R"({"first": 1, "posted_skus": ["old-1", "A1", "B-2", "Gr\u00f6\u00dfe", )"
            R"("\ud83d\ude00", "\"quoted\"", ""], "after": {"k": ["v", "\u00e9"]}, "last": null})");
  resume.close();
  resume.close();
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ResumeLogTest, FreshLogAfterTwoRecords) {
  const std::string log = path("fresh.log");
  {
    ResumeLog resume(log, fresh_log(), console());
    EXPECT_EQ(read_file(log), R"({"posted_skus": []})");
    resume.record("SKU-1");
    resume.record("SKU-2");
    // {"posted_skus": []}, then "SKU-1"]}, then , "SKU-2"]}
    EXPECT_EQ(resume.bytes_written(), 19u + 9u + 11u);
  }
  EXPECT_EQ(read_file(log), R"({"posted_skus": ["SKU-1", "SKU-2"]})");
}

TEST_F(ResumeLogTest, OpenFailureNamesPathAndReason) {
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {path("missing/run.log"), "No such file or directory"},
      {"/dev/full", "No space left on device"},
      {dir_.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    err_.str("");
    EXPECT_EQ(aborted_status([&] { ResumeLog resume(c.path, fresh_log(), console()); }), 1);
    EXPECT_EQ(err_.str(), "Could not write logfile " + c.path + ": " + c.reason + ".\n");
  }
}

// A file-size limit makes the write of a record fail half-way, as a full disk would: the log
// must go back to its last complete state and the run must end.
TEST_F(ResumeLogTest, FailedRecordLeavesPreviousLog) {
  const std::string log = path("limited.log");
  ResumeLog resume(log, fresh_log(), console());
  resume.record("A1");
  const std::string before = read_file(log);

  // By default SIGXFSZ kills a process that writes past the limit; ignored, it lets the write fail
  // with EFBIG, the "File too large" expected below.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // The log is 23 bytes long, so the limit is 27. The new tail starts at offset 21 and needs 23
  // bytes, of which 6 fit; they overwrite the closing brackets, so the file is valid again only if
  // the old bytes are put back. Only the soft limit is lowered, so it can be raised again.
  limit.rlim_cur = before.size() + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  int status = aborted_status([&] { resume.record("A-much-longer-sku"); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(status, 1);
  EXPECT_EQ(err_.str(), "Could not write logfile " + log + ": File too large.\n");
  EXPECT_EQ(read_file(log), before);
  // The SKU that failed must leave data() as well, so that memory and file still agree.
  EXPECT_EQ(serialize_log(resume.data()), before);
}

}  // namespace
}  // namespace morv::upload
