#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "base/fd.h"
#include "scratch.h"

namespace morv::base {
namespace {

using morv::testing::ScopedTempDir;

void ignore(int) {}

// Through a pipe that a reader empties slowly while signals keep interrupting the writer (no
// SA_RESTART, as the tool's own handlers), every byte arrives once, in order: the writes that
// were cut short or interrupted go on with the rest.
TEST(FileIo, WriteAllThroughAnInterruptedPipe) {
  struct sigaction action {
  }, old{};
  action.sa_handler = ignore;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]), write_end(ends[1]);

  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::error_code read_error;
  std::thread reader([&] { read_error = read_all(read_end.get(), received); });
  std::atomic<bool> done{false};
  const pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::size_t written = 0;
  const std::error_code error = write_all(write_end.get(), sent, &written);
  done = true;
  interrupter.join();
  write_end.reset();  // the reader sees the end
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(written, sent.size());
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_TRUE(received == sent) << received.size() << " bytes received of " << sent.size();
}

// A lock held through one open file is refused through another, until the first one closes.
TEST(FileIo, LockHeldByAnotherDescriptorIsRefused) {
  ScopedTempDir dir;
  const std::string path = dir.write("items.csv.log", "{}");
  Fd first(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const Fd second(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(lock_exclusive(first.get()));
  EXPECT_EQ(lock_exclusive(second.get()).value(), EWOULDBLOCK);
  first.reset();
  EXPECT_FALSE(lock_exclusive(second.get()));
}

TEST(FileIo, SyncFolderSaysWhyItCannot) {
  ScopedTempDir dir;
  struct Case {
    std::string folder;
    int error;
  } cases[] = {
      {dir.path(), 0},
      {dir.file("missing"), ENOENT},
      {dir.write("file", "x"), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(sync_folder(c.folder).value(), c.error);
  }
}

// One owner: a move hands the descriptor on, a reset or the owner's end closes it.
TEST(Fd, ClosesWhatItOwnsOnce) {
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd owner(raw);
    Fd moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  Fd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(raw));
  kept.reset(raw);
  kept.reset();
  EXPECT_FALSE(is_open(raw));
}

}  // namespace
}  // namespace morv::base
