#include "base/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "scratch.h"

namespace morv::base {
namespace {

namespace fs = std::filesystem;
using morv::testing::read_file;
using morv::testing::ScopedTempDir;
using morv::testing::write_file;

// stat follows links, so this is the inode of the file at the end. A path that cannot be read
// gives 0, which also differs from any earlier number, so the callers check the content as well.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Dot files are counted, so a leftover temporary shows up, but subfolders are not entered: a
// folder counts as one whatever it holds.
std::size_t entries(const std::string& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Until the commit the target keeps its old content and each replacement has a temporary of its
// own beside it; the commit puts a new file with the given mode in its place and leaves nothing
// behind.
TEST(FileReplacement, CommitPutsANewFileInPlaceOfTheOld) {
  ScopedTempDir dir;
  const std::string target = dir.write("out.csv", "old");
  const ino_t before = inode_of(target);
  FileReplacement first, second;
  ASSERT_FALSE(first.start(target, 0640));
  ASSERT_FALSE(second.start(target, 0600));
  EXPECT_NE(first.temporary(), second.temporary());
  EXPECT_EQ(fs::path(first.temporary()).parent_path(), fs::path(dir.path()));
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(fs::path(first.temporary()).filename().string().rfind(".out.csv.", 0), 0u);
  ASSERT_FALSE(first.write("new "));
  ASSERT_FALSE(first.write("content"));
  // 4 bytes and then 7: the size adds up over the writes.
  EXPECT_EQ(first.size(), 11u);
  EXPECT_EQ(read_file(target), "old");
  second.discard();
  EXPECT_EQ(entries(dir.path()), 2u) << "the target and one temporary";

  ASSERT_FALSE(first.commit());
  EXPECT_EQ(read_file(target), "new content");
  // The temporary and the old target existed side by side, so their inode numbers cannot coincide.
  EXPECT_NE(inode_of(target), before);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(first.temporary(), "");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Without a commit, or when a step fails, the temporary goes and the target is untouched.
TEST(FileReplacement, FailureOrNoCommitRemovesTheTemporary) {
  ScopedTempDir dir;
  const std::string target = dir.write("out.csv", "old");
  {
    // The inner scope ends without a commit, so the removal checked below is the destructor's
    // work.
    FileReplacement out;
    ASSERT_FALSE(out.start(target));
    ASSERT_FALSE(out.write("half"));
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // The rename fails: a folder with something in it stands at the target's path.
  const std::string folder = dir.file("taken");
  fs::create_directories(folder + "/inside");
  FileReplacement out;
  ASSERT_FALSE(out.start(folder));
  ASSERT_FALSE(out.write("x"));
  const std::error_code error = out.commit();
  // Either error shows that the rename was refused, so both are accepted.
  EXPECT_TRUE(error == std::errc::is_a_directory || error == std::errc::directory_not_empty)
      << error.message();
  EXPECT_EQ(out.fd(), -1);
  // The two are out.csv and the folder "taken"; "inside" lies one level deeper and is not counted.
  EXPECT_EQ(entries(dir.path()), 2u) << "no temporary left";

  // The same object starts again after its failed commit. This time no temporary can be made,
  // because its folder does not exist.
  EXPECT_EQ(out.start(dir.file("missing/out.csv")), std::errc::no_such_file_or_directory);
}

// A lock taken on the temporary before the commit is held on the file that then bears the
// target's name; the descriptor handed over afterwards writes to that file.
TEST(FileReplacement, LockBeforeCommitHoldsOnTheNewFileAndTheDescriptorIsHandedOver) {
  ScopedTempDir dir;
  const std::string target = dir.write("run.log", "old");
  FileReplacement out;
  ASSERT_FALSE(out.start(target));
  ASSERT_EQ(::flock(out.fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(out.release()) << "nothing to hand over before the commit";
  ASSERT_FALSE(out.write("new"));
  ASSERT_FALSE(out.commit());

  const int other = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(other);

  {
    const Fd fd = out.release();
    ASSERT_TRUE(fd);
    EXPECT_EQ(out.fd(), -1);
    ASSERT_EQ(::pwrite(fd.get(), "!", 1, 3), 1);
  }
  EXPECT_EQ(read_file(target), "new!");
}

// In place, the file itself is rewritten and cut after the new content.
TEST(FileReplacement, InPlaceRewritesAndCutsTheFileItself) {
  ScopedTempDir dir;
  // The old content has to be longer than the new: without the cut, its tail would still follow
  // "short".
  const std::string target = dir.write("run.log", "a much longer old content");
  const ino_t before = inode_of(target);
  FileReplacement out;
  ASSERT_FALSE(out.start_in_place(target));
  EXPECT_EQ(out.temporary(), "");
  ASSERT_FALSE(out.write("short"));
  ASSERT_FALSE(out.commit());
  EXPECT_EQ(read_file(target), "short");
  EXPECT_EQ(inode_of(target), before);
  EXPECT_EQ(out.start_in_place(dir.file("absent")), std::errc::no_such_file_or_directory);
}

// Covers relative, absolute, chained and dangling links, a path that does not exist, and loops of
// one and of two links. The relative links resolve only if their text is read from the link's
// folder rather than from the working directory.
TEST(FileReplacement, ResolveLinksFollowsEveryLinkAndTellsALoop) {
  ScopedTempDir dir;
  const std::string real = dir.write("real.log", "x");
  ASSERT_EQ(::symlink("real.log", dir.file("relative").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.file("absolute").c_str()), 0);
  ASSERT_EQ(::symlink("relative", dir.file("chain").c_str()), 0);
  fs::create_directories(dir.file("sub"));
  ASSERT_EQ(::symlink("../relative", dir.file("sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("not-yet.log", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("self", dir.file("self").c_str()), 0);
  ASSERT_EQ(::symlink("ping", dir.file("pong").c_str()), 0);
  ASSERT_EQ(::symlink("pong", dir.file("ping").c_str()), 0);
  struct Case {
    std::string path;
    std::optional<std::string> resolved;
  } cases[] = {
      {real, real},
      {dir.file("absent"), dir.file("absent")},
      {dir.file("relative"), real},
      {dir.file("absolute"), real},
      {dir.file("chain"), real},
      {dir.file("dangling"), dir.file("not-yet.log")},
      {dir.file("self"), std::nullopt},
      {dir.file("ping"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_links(c.path), c.resolved);
  }
  // Checked apart from the table because the path goes through "..": fs::equivalent asks whether
  // both paths reach the same file, so the spelling of the result is left open.
  const auto up = resolve_links(dir.file("sub/up"));
  ASSERT_TRUE(up);
  EXPECT_TRUE(fs::equivalent(*up, real)) << *up;
}

TEST(FileReplacement, NewFilesGetTheModeTheUmaskLeaves) {
  // umask can be read only by setting it, and it holds for the whole process, so the old value is
  // put back before the second check. Here 0666 less 027 leaves 0640.
  const mode_t saved = ::umask(027);
  EXPECT_EQ(new_file_mode(), 0640u);
  ::umask(saved);
  EXPECT_EQ(new_file_mode(), 0666u & ~saved);
}

// A temporary is locked from the moment it exists: only those nobody holds (a kill's) are
// removed, and only the target's own, by their exact form.
TEST(FileReplacement, StaleTemporariesGoLiveOnesStay) {
  ScopedTempDir dir;
  const std::string target = dir.write("out.log", "old");
  FileReplacement live;
  ASSERT_FALSE(live.start(target));
  {
    const int other = ::open(live.temporary().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK) << "locked by its writer";
    ::close(other);
  }
  const std::string stale = dir.write(".out.log.Xy12Ab", "left by a kill");
  const std::string others[] = {dir.write(".out.log.tmp", "x"), dir.write(".other.log.Xy12Ab", "x"),
                                dir.write("out.log.Xy12Ab", "x")};
  ASSERT_EQ(::mkdir(dir.file(".out.log.Fo1der").c_str(), 0700), 0);
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  EXPECT_FALSE(testing::file_exists(stale));
  EXPECT_TRUE(testing::file_exists(live.temporary()));
  for (const std::string& path : others) EXPECT_TRUE(testing::file_exists(path)) << path;
  ASSERT_FALSE(live.write("new"));
  ASSERT_FALSE(live.commit());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(remove_stale_temporaries(dir.file("missing/out.log")), 0u);
}

}  // namespace
}  // namespace morv::base

namespace morv::base {
namespace {

// A first file never replaces one that came meanwhile; with nothing there it is a commit.
TEST(FileReplacement, CommitNewLeavesAFileThatIsThere) {
  morv::testing::ScopedTempDir dir;
  const std::string target = dir.file("out.log");
  FileReplacement late;
  // Nothing is at the target yet; the other file arrives between start() and commit_new(), the
  // case that a check made at the start would miss.
  ASSERT_FALSE(late.start(target));
  ASSERT_FALSE(late.write("mine"));
  morv::testing::write_file(target, "theirs");
  EXPECT_EQ(late.commit_new(), std::errc::file_exists);
  EXPECT_EQ(morv::testing::read_file(target), "theirs");
  EXPECT_EQ(entries(dir.path()), 1u) << "the temporary removed";

  ASSERT_EQ(::unlink(target.c_str()), 0);
  FileReplacement first;
  ASSERT_FALSE(first.start(target));
  ASSERT_FALSE(first.write("mine"));
  EXPECT_FALSE(first.commit_new());
  EXPECT_EQ(morv::testing::read_file(target), "mine");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileReplacement, TemporaryNames) {
  EXPECT_TRUE(is_temporary_name(".out.log.aB3xY9", "out.log"));
  // In order: the target's own name, five characters, seven characters, a character that is
  // neither letter nor digit, the leading dot moved to the end, another target's temporary, and
  // one dot too many in front.
  for (const char* name : {"out.log", ".out.log.aB3xY", ".out.log.aB3xY9Z", ".out.log.aB3-Y9",
                           "out.log.aB3xY9.", ".out.lo.aB3xY9", "..out.log.aB3xY9"}) {
    EXPECT_FALSE(is_temporary_name(name, "out.log")) << name;
  }
}

}  // namespace
}  // namespace morv::base
