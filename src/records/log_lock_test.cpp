#include "records/log_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/file_replacement.h"
#include "records/resume_log.h"
#include "scratch.h"
#include "test_console.h"

namespace morv::records {
namespace {

namespace fs = std::filesystem;
using morv::testing::aborted_status;
using morv::testing::read_file;
using morv::testing::ScopedTempDir;
using morv::testing::TestConsole;
using morv::testing::write_file;

std::string in_use(const std::string& path) {
  return "Logfile " + path + " is in use by another run (process " + std::to_string(::getpid()) +
         "); wait for it to end, or choose another --logfile.\n";
}

// A lock is on the file, not the name: every other way to it is refused, naming the process
// that holds it (here this one: a lock taken twice in one process conflicts too).
TEST(LogLock, EveryPathToALockedLogIsRefused) {
  ScopedTempDir dir;
  const std::string log = dir.write("items.csv.log", R"({"posted_skus": []})");
  TestConsole io;
  LogLock first(log, io.console);
  EXPECT_TRUE(first.held());
  const std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink("items.csv.log", link.c_str()), 0);
  const std::string hard = dir.file("hard.log");
  ASSERT_EQ(::link(log.c_str(), hard.c_str()), 0);
  const std::string relative = fs::relative(log).string();
  for (const std::string& path : {log, link, hard, relative}) {
    SCOPED_TRACE(path);
    TestConsole second;
    EXPECT_EQ(aborted_status([&] { LogLock again(path, second.console); }), 1);
    EXPECT_EQ(second.err.str(), in_use(path));
  }
}

TEST(LogLock, NothingThereIsNotLockedAndMakesNoFile) {
  ScopedTempDir dir;
  TestConsole io;
  LogLock lock(dir.file("items.csv.log"), io.console);
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Nor is what a run refuses later anyway.
  LogLock folder(dir.path(), io.console);
  EXPECT_FALSE(folder.held());
  EXPECT_EQ(io.err.str(), "");
}

TEST(LogLock, LinkLoopIsRefused) {
  ScopedTempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log");
  ASSERT_EQ(::symlink("b.log", a.c_str()), 0);
  ASSERT_EQ(::symlink("a.log", b.c_str()), 0);
  TestConsole io;
  EXPECT_EQ(aborted_status([&] { LogLock lock(a, io.console); }), 1);
  EXPECT_EQ(io.err.str(), "Logfile " + a +
                              " is a symbolic link that leads nowhere: its links form a loop (or "
                              "a chain too long to follow). Choose another --logfile.\n");
  EXPECT_TRUE(fs::is_symlink(a)) << "left as it is";
}

// The start rewrite renames a new file over the log: the lock goes with it, and stays after
// the resume log is closed.
TEST(LogLock, TheLockFollowsTheLogThroughItsRewrite) {
  ScopedTempDir dir;
  const std::string log = dir.write("items.csv.log", R"({"posted_skus":["A1"]})");
  TestConsole io;
  LogLock lock(log, io.console);
  auto replaced =
      std::make_unique<ResumeLog>(log, contents_of(nlohmann::ordered_json::parse(read_file(log))),
                                  "http://h", io.console, &lock);
  replaced->record("B2");
  replaced->close();
  EXPECT_EQ(read_file(log), R"({"posted_skus": ["A1", "B2"]})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  TestConsole second;
  EXPECT_EQ(aborted_status([&] { LogLock again(log, second.console); }), 1);
  EXPECT_EQ(second.err.str(), in_use(log));
}

// A run that found no log never replaces one that another run made meanwhile.
TEST(LogLock, AFirstWriteLeavesALogThatCameMeanwhile) {
  for (const bool other_still_runs : {true, false}) {
    SCOPED_TRACE(other_still_runs);
    ScopedTempDir dir;
    const std::string log = dir.file("items.csv.log");
    TestConsole io;
    LogLock late(log, io.console);
    ASSERT_FALSE(late.held());
    write_file(log, R"({"posted_skus": ["theirs"]})");
    std::unique_ptr<LogLock> theirs;
    if (other_still_runs) theirs = std::make_unique<LogLock>(log, io.console);
    base::FileReplacement mine;
    ASSERT_FALSE(mine.start(log));
    ASSERT_FALSE(mine.write(R"({"posted_skus": []})"));
    EXPECT_EQ(aborted_status([&] { (void)late.commit(mine); }), 1);
    EXPECT_EQ(io.err.str(),
              other_still_runs
                  ? in_use(log)
                  : "Logfile " + log +
                        " was created by another run while this one started; nothing was sent. "
                        "Run the command again to continue it, or choose another --logfile.\n");
    mine.discard();
    EXPECT_EQ(read_file(log), R"({"posted_skus": ["theirs"]})");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace morv::records
