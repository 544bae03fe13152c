#include "records/resume_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/run_aborted.h"
#include "records/log_reader.h"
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

const std::string SERVER_URL = "http://127.0.0.1:8000";

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ResumeLog, FileEqualsFullRewriteAfterEveryRecord) {
  ScopedTempDir dir;
  const std::string log = dir.file("run.log");
  write_file(log, std::string(500, 'x'));  // a longer old file is replaced, not overlaid
  TestConsole io;
  io.console.set_verbose(true);
  ordered_json start = ordered_json::parse(
      R"({"first": 1, "posted_skus": ["old-1"], "after": {"k": ["v", "é"]}, "last": null})");
  ResumeLog resume(log, start, SERVER_URL, io.screen);
  EXPECT_EQ(io.out.str(), TestConsole::trace("writing log_data (1) to the logfile ") +
                              TestConsole::trace("log_data saved"));
  EXPECT_EQ(read_file(log), serialize_log(start));

  const char* skus[] = {"A1", "B-2", "Größe", "\xF0\x9F\x98\x80", "\"quoted\"", ""};
  for (const char* sku : skus) {
    SCOPED_TRACE(sku);
    resume.record(sku);
    start["posted_skus"].push_back(sku);
    EXPECT_EQ(read_file(log), serialize_log(start));
  }
  EXPECT_EQ(read_file(log),
            R"({"first": 1, "posted_skus": ["old-1", "A1", "B-2", "Gr\u00f6\u00dfe", )"
            R"("\ud83d\ude00", "\"quoted\"", ""], "after": {"k": ["v", "\u00e9"]}, "last": null})");
  resume.close();
  resume.close();
  EXPECT_EQ(io.err.str(), "");
}

TEST(ResumeLog, FreshLogAfterTwoRecords) {
  ScopedTempDir dir;
  const std::string log = dir.file("fresh.log");
  TestConsole io;
  {
    ResumeLog resume(log, fresh_log(), SERVER_URL, io.screen);
    EXPECT_EQ(read_file(log), R"({"posted_skus": []})");
    resume.record("SKU-1");
    resume.record("SKU-2");
    // {"posted_skus": []}, then "SKU-1"]}, then , "SKU-2"]}
    EXPECT_EQ(resume.bytes_written(), 19u + 9u + 11u);
  }
  EXPECT_EQ(read_file(log), R"({"posted_skus": ["SKU-1", "SKU-2"]})");
}

// Every step of every product leaves a document that parses and says what is known; the
// padding of a shorter tail goes when the log is closed.
TEST(ResumeLog, ProtocolStepsLeaveACompleteDocument) {
  ScopedTempDir dir;
  const std::string log = dir.file("steps.log");
  TestConsole io;
  ResumeLog resume(log, ordered_json::parse(R"({"posted_skus": ["A0"], "note": "n"})"), SERVER_URL,
                   io.screen);
  // While anything is unfinished the service's URL follows it, in the same writes.
  const std::string server = R"(, "server": "http://127.0.0.1:8000"})";
  struct Step {
    std::function<void()> action;
    std::string document;  // what the file means after the step
    std::string unfinished;
  } steps[] = {
      {[&] { resume.begin("A1"); },
       R"({"posted_skus": ["A0"], "note": "n", "unfinished": {"A1": null})" + server,
       R"({"A1":null})"},
      {[&] { resume.begin("B2"); },
       R"({"posted_skus": ["A0"], "note": "n", "unfinished": {"A1": null, "B2": null})" + server,
       R"({"A1":null,"B2":null})"},
      {[&] { resume.created("B2", service::ProductId::number("7")); },
       R"({"posted_skus": ["A0", "B2"], "note": "n", "unfinished": {"A1": null, "B2": 7})" + server,
       R"({"A1":null,"B2":7})"},
      {[&] { resume.created("A1", service::ProductId::text("id-1")); },
       R"({"posted_skus": ["A0", "B2", "A1"], "note": "n", "unfinished": {"A1": "id-1", "B2": 7})" +
           server,
       R"({"A1":"id-1","B2":7})"},
      {[&] { resume.begin("B2"); },
       R"({"posted_skus": ["A0", "B2", "A1"], "note": "n", "unfinished": {"A1": "id-1", "B2": null})" +
           server,
       R"({"A1":"id-1","B2":null})"},
      {[&] { resume.settle("B2"); },
       R"({"posted_skus": ["A0", "B2", "A1"], "note": "n", "unfinished": {"A1": "id-1"})" + server,
       R"({"A1":"id-1"})"},
      {[&] { resume.settle("A1"); }, R"({"posted_skus": ["A0", "B2", "A1"], "note": "n"})", "{}"},
      {[&] { resume.begin("C3"); },
       R"({"posted_skus": ["A0", "B2", "A1"], "note": "n", "unfinished": {"C3": null})" + server,
       R"({"C3":null})"},
      {[&] { resume.created("C3", std::nullopt); },
       R"({"posted_skus": ["A0", "B2", "A1", "C3"], "note": "n"})", "{}"},
      {[&] { resume.settle("never-begun"); },
       R"({"posted_skus": ["A0", "B2", "A1", "C3"], "note": "n"})", "{}"},
  };
  std::size_t longest = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.document);
    step.action();
    const std::string bytes = read_file(log);
    longest = std::max(longest, bytes.size());
    EXPECT_EQ(bytes.size(), longest) << "a shorter tail is padded, never cut while open";
    EXPECT_EQ(bytes, step.document + std::string(bytes.size() - step.document.size(), ' '));
    EXPECT_EQ(resume.unfinished().dump(), step.unfinished);
  }
  resume.close();
  EXPECT_EQ(read_file(log), R"({"posted_skus": ["A0", "B2", "A1", "C3"], "note": "n"})");
  EXPECT_GE(resume.syncs(), 1u) << "flushed to disk at close";
}

// The start-of-upload rewrite goes to a new file that takes the log's name: the old one is
// never cut open. A symlinked log stays a link, and its target gets the document.
TEST(ResumeLog, FirstWriteReplacesTheFileAndKeepsALink) {
  ScopedTempDir dir;
  const std::string target = dir.file("real.log");
  const std::string link = dir.file("items.csv.log");
  write_file(target, R"({"posted_skus": ["A1"]})");
  ::chmod(target.c_str(), 0640);
  ASSERT_EQ(::symlink("real.log", link.c_str()), 0);
  const ino_t before = inode_of(target);
  TestConsole io;
  ResumeLog resume(link, ordered_json::parse(R"({"posted_skus": ["A1", "B2"]})"), SERVER_URL,
                   io.screen);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(inode_of(target), before) << "a new file, not the old one rewritten";
  EXPECT_EQ(read_file(target), R"({"posted_skus": ["A1", "B2"]})");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  resume.record("C3");
  EXPECT_EQ(read_file(target), R"({"posted_skus": ["A1", "B2", "C3"]})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
      << "no temporary file left behind";
}

LogContents read_contents(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  LogContents contents;
  int error = 0;
  EXPECT_EQ(read_log(fd, contents, error), LogRead::log);
  ::close(fd);
  return contents;
}

// A log already in the form the protocol writes is continued in the file as it is (a kill's
// padding included); anything the protocol would write otherwise is written whole.
TEST(ResumeLog, ALogInItsOwnFormIsNotWrittenAgain) {
  const std::string with_server = R"(, "server": "http://127.0.0.1:8000"})";
  struct Case {
    const char* what;
    std::string bytes;
    bool as_it_is;
    std::string after_record;  // after record("Z9") and close()
  } cases[] = {
      {"plain, padded", R"({"posted_skus": ["A1"]})" + std::string(30, ' '), true,
       R"({"posted_skus": ["A1", "Z9"]})"},
      {"unfinished on this service", R"({"posted_skus": [], "unfinished": {"B2": 7})" + with_server,
       true, R"({"posted_skus": ["Z9"], "unfinished": {"B2": 7})" + with_server},
      {"unfinished, no service named", R"({"posted_skus": [], "unfinished": {"B2": 7}})", false,
       R"({"posted_skus": ["Z9"], "unfinished": {"B2": 7})" + with_server},
      {"a service named, nothing unfinished", R"({"posted_skus": [], "server": "http://x"})", false,
       R"({"posted_skus": ["Z9"]})"},
      {"unfinished not last", R"({"posted_skus": ["A1"], "unfinished": {"B2": 7}, "n": 1})", false,
       R"({"posted_skus": ["A1", "Z9"], "n": 1, "unfinished": {"B2": 7})" + with_server},
      {"a line break after it", "{\"posted_skus\": [\"A1\", \"\\u00e9\"]}\n", false,
       R"({"posted_skus": ["A1", "\u00e9", "Z9"]})"},
      {"compact", R"({"posted_skus":["A1"]})", false, R"({"posted_skus": ["A1", "Z9"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string log = dir.write("items.csv.log", c.bytes);
    const ino_t before = inode_of(log);
    TestConsole io;
    io.console.set_verbose(true);
    LogContents contents = read_contents(log);
    const std::size_t posted = contents.posted_count;
    ResumeLog resume(log, std::move(contents), SERVER_URL, io.screen);
    EXPECT_EQ(resume.bytes_written() == 0, c.as_it_is);
    EXPECT_EQ(inode_of(log) == before, c.as_it_is);
    // The trace of the first write is the same whether the file is written or left as it is.
    EXPECT_EQ(io.out.str(),
              TestConsole::trace(fmt::format("writing log_data ({}) to the logfile ", posted)) +
                  TestConsole::trace("log_data saved"));
    resume.record("Z9");
    resume.close();
    EXPECT_EQ(read_file(log), c.after_record);
  }
}

// A step writes from the first byte it changes: a product that begins among many in flight
// costs the bytes of its own entry, not the whole member again.
TEST(ResumeLog, AStepWritesOnlyFromItsFirstChangedByte) {
  ScopedTempDir dir;
  const std::string log = dir.file("items.csv.log");
  TestConsole io;
  ResumeLog resume(log, fresh_log(), SERVER_URL, io.screen);
  for (int i = 0; i < 64; ++i) resume.begin("SKU-" + std::to_string(i));
  std::uint64_t before = resume.bytes_written();
  resume.begin("SKU-64");
  const std::string added = R"(, "SKU-64": null}, "server": "http://127.0.0.1:8000"})";
  EXPECT_EQ(resume.bytes_written() - before, added.size());
  before = resume.bytes_written();
  resume.settle("SKU-63");  // the last but one: its entry on, and spaces over the rest
  EXPECT_EQ(resume.bytes_written() - before, std::string(R"(4": null}, "server": )"
                                                         R"("http://127.0.0.1:8000"})")
                                                     .size() +
                                                 std::string(R"(, "SKU-64": null)").size());
  resume.close();
  const std::string bytes = read_file(log);
  EXPECT_EQ(bytes.find("SKU-63"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - added.size() + 2),
            R"("SKU-64": null})" + std::string(R"(, "server": )") + R"("http://127.0.0.1:8000"})");
}

// A folder that takes no new files: the log itself is rewritten in place, and the run says so.
TEST(ResumeLog, FolderThatIsNotWritableFallsBackToInPlace) {
  ScopedTempDir dir;
  const std::string folder = dir.file("locked");
  fs::create_directories(folder);
  const std::string log = folder + "/items.csv.log";
  write_file(log, R"({"posted_skus": ["A1", "B2", "C3"]})");
  // As root a mode bit does not stop anyone; an immutable folder does (ext4, tmpfs).
  const bool root = ::geteuid() == 0;
  const std::string lock =
      root ? "chattr +i '" + folder + "' 2>/dev/null" : "chmod 555 '" + folder + "'";
  if (std::system(lock.c_str()) != 0) GTEST_SKIP() << "cannot make a folder read-only here";
  {
    TestConsole io;
    ResumeLog resume(log, ordered_json::parse(R"({"posted_skus": ["A1"]})"), SERVER_URL, io.screen);
    resume.record("Z9");
    resume.close();
    EXPECT_EQ(io.err.str(), "The folder of logfile " + log +
                                " is not writable; the log is rewritten in place.\n");
  }
  const std::string unlock = root ? "chattr -i '" + folder + "'" : "chmod 755 '" + folder + "'";
  ASSERT_EQ(std::system(unlock.c_str()), 0);
  EXPECT_EQ(read_file(log), R"({"posted_skus": ["A1", "Z9"]})");
}

TEST(ResumeLog, OpenFailureNamesPathAndReason) {
  ScopedTempDir dir;
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.file("missing/run.log"), "No such file or directory"},
      {"/dev/full", "not a regular file"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TestConsole io;
    EXPECT_EQ(ending_of([&] { ResumeLog resume(c.path, fresh_log(), SERVER_URL, io.screen); }),
              (Ending{1, "Could not write logfile " + c.path + ": " + c.reason + "."}));
    EXPECT_EQ(io.err.str(), "");
  }
}

// A file-size limit makes the write of a record fail half-way, as a full disk would: the log
// must go back to its last complete state and the run must end.
TEST(ResumeLog, FailedRecordLeavesPreviousLog) {
  ScopedTempDir dir;
  const std::string log = dir.file("limited.log");
  TestConsole io;
  ResumeLog resume(log, fresh_log(), SERVER_URL, io.screen);
  resume.record("A1");
  resume.begin("B2");
  const std::string before = read_file(log);

  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = before.size() + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const Ending ending =
      ending_of([&] { resume.created("B2", service::ProductId::text("a-long-id")); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(ending, (Ending{1, "Could not write logfile " + log + ": File too large."}));
  EXPECT_EQ(io.err.str(), "");
  EXPECT_EQ(read_file(log), before);
  EXPECT_EQ(resume.unfinished().dump(), R"({"B2":null})");
  EXPECT_EQ(resume.posted_count(), 1u);
}

}  // namespace
}  // namespace morv::records
