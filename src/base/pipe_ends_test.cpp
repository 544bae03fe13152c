#include "base/pipe_ends.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "scratch.h"

namespace morv::base {
namespace {

using testing::ScopedTempDir;

std::string make_fifo(ScopedTempDir& dir) {
  const std::string path = dir.file("pipe");
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// A FIFO nobody reads yet: the wait is told, and the open succeeds once a reader comes.
TEST(PipeEnds, WritingWaitsForAReaderAndSaysSo) {
  ScopedTempDir dir;
  const std::string path = make_fifo(dir);
  std::promise<void> told;
  std::future<std::string> read = std::async(std::launch::async, [&] {
    told.get_future().wait();
    std::string text;
    const Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(read_all(reader.get(), text));
    return text;
  });
  int waits = 0;
  Fd out;
  ASSERT_FALSE(open_for_writing(path, 0, 0,
                                {nullptr,
                                 [&] {
                                   if (waits++ == 0) told.set_value();
                                 }},
                                out));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(::fcntl(out.get(), F_GETFL) & O_NONBLOCK, 0) << "blocking once open";
  ASSERT_FALSE(write_all(out.get(), "row\n"));
  out.reset();
  EXPECT_EQ(read.get(), "row\n");
}

// A stop request ends either wait.
TEST(PipeEnds, AStopRequestEndsTheWait) {
  ScopedTempDir dir;
  const std::string path = make_fifo(dir);
  ManualInterrupts interrupts;
  Fd out;
  EXPECT_EQ(open_for_writing(path, 0, 0, {&interrupts, [&] { interrupts.raise(130); }}, out),
            std::errc::operation_canceled);
  Fd in;
  ASSERT_FALSE(open_for_reading(path, in));
  ManualInterrupts later;
  std::string text;
  EXPECT_EQ(read_all_waiting(in.get(), text, 100,
                             {&later, [&] { later.raise(143); }, std::chrono::milliseconds(0)}),
            std::errc::operation_canceled);
}

// A FIFO's writer may come after the read began: the wait is told once, and the text is what
// the writer wrote, up to its closing. An anonymous pipe whose writer is gone reads at once.
TEST(PipeEnds, ReadingWaitsForTheWriter) {
  ScopedTempDir dir;
  const std::string path = make_fifo(dir);
  Fd in;
  ASSERT_FALSE(open_for_reading(path, in));
  int waits = 0;
  std::string text;
  ASSERT_FALSE(read_all_waiting(in.get(), text, 100,
                                {nullptr,
                                 [&] {
                                   ++waits;
                                   // The reader is there, so this open does not wait.
                                   const Fd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                                   EXPECT_FALSE(write_all(writer.get(), "tok\n"));
                                 },
                                 std::chrono::milliseconds(0)}));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(text, "tok\n");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd read_end(ends[0]);
  {
    const Fd write_end(ends[1]);
    ASSERT_FALSE(write_all(write_end.get(), "secret\n"));
  }
  ASSERT_FALSE(read_all_waiting(read_end.get(), text, 100, {}));
  EXPECT_EQ(text, "secret\n");
}

}  // namespace
}  // namespace morv::base
