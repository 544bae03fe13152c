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
using morv::testing::Ending;
using morv::testing::ending_of;
using morv::testing::read_file;
using morv::testing::ScopedTempDir;
using morv::testing::TestConsole;
using morv::testing::write_file;

std::string in_use(const std::string& path) {
  return "Logfile " + path + " is in use by another run (process " + std::to_string(::getpid()) +
         "); wait for it to end, or choose another --logfile.";
}

// A lock is on the file, not the name: every other way to it is refused, naming the process
// that holds it (here this one: a lock taken twice in one process conflicts too).
TEST(LogLock, EveryPathToALockedLogIsRefused) {
  ScopedTempDir dir;
  const std::string log = dir.write("items.csv.log", R"({"posted_skus": []})");
  LogLock first(log);
  EXPECT_TRUE(first.held());
  const std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink("items.csv.log", link.c_str()), 0);
  const std::string hard = dir.file("hard.log");
  ASSERT_EQ(::link(log.c_str(), hard.c_str()), 0);
  const std::string relative = fs::relative(log).string();
  for (const std::string& path : {log, link, hard, relative}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ending_of([&] { LogLock again(path); }), (Ending{1, in_use(path)}));
  }
}

TEST(LogLock, NothingThereIsNotLockedAndMakesNoFile) {
  ScopedTempDir dir;
  LogLock lock(dir.file("items.csv.log"));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Nor is what a run refuses later anyway.
  LogLock folder(dir.path());
  EXPECT_FALSE(folder.held());
}

TEST(LogLock, LinkLoopIsRefused) {
  ScopedTempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log");
  ASSERT_EQ(::symlink("b.log", a.c_str()), 0);
  ASSERT_EQ(::symlink("a.log", b.c_str()), 0);
  EXPECT_EQ(ending_of([&] { LogLock lock(a); }),
            (Ending{1, "Logfile " + a +
                           " is a symbolic link that leads nowhere: its links form a loop (or a "
                           "chain too long to follow). Choose another --logfile."}));
  EXPECT_TRUE(fs::is_symlink(a)) << "left as it is";
}

// The start rewrite renames a new file over the log: the lock goes with it, and stays after
// the resume log is closed.
TEST(LogLock, TheLockFollowsTheLogThroughItsRewrite) {
  ScopedTempDir dir;
  const std::string log = dir.write("items.csv.log", R"({"posted_skus":["A1"]})");
  TestConsole io;
  LogLock lock(log);
  auto replaced =
      std::make_unique<ResumeLog>(log, contents_of(nlohmann::ordered_json::parse(read_file(log))),
                                  "http://h", io.screen, &lock);
  replaced->record("B2");
  replaced->close();
  EXPECT_EQ(read_file(log), R"({"posted_skus": ["A1", "B2"]})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(ending_of([&] { LogLock again(log); }), (Ending{1, in_use(log)}));
}

// A run that found no log never replaces one that another run made meanwhile.
TEST(LogLock, AFirstWriteLeavesALogThatCameMeanwhile) {
  for (const bool other_still_runs : {true, false}) {
    SCOPED_TRACE(other_still_runs);
    ScopedTempDir dir;
    const std::string log = dir.file("items.csv.log");
    LogLock late(log);
    ASSERT_FALSE(late.held());
    write_file(log, R"({"posted_skus": ["theirs"]})");
    std::unique_ptr<LogLock> theirs;
    if (other_still_runs) theirs = std::make_unique<LogLock>(log);
    base::FileReplacement mine;
    ASSERT_FALSE(mine.start(log));
    ASSERT_FALSE(mine.write(R"({"posted_skus": []})"));
    EXPECT_EQ(ending_of([&] { (void)late.commit(mine); }),
              (Ending{1, other_still_runs
                             ? in_use(log)
                             : "Logfile " + log +
                                   " was created by another run while this one started; nothing "
                                   "was sent. Run the command again to continue it, or choose "
                                   "another --logfile."}));
    mine.discard();
    EXPECT_EQ(read_file(log), R"({"posted_skus": ["theirs"]})");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace morv::records
