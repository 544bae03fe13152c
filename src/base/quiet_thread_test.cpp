#include "base/quiet_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace morv::base {
namespace {

bool blocks(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// The helper thread never takes SIGINT or SIGTERM from the main thread, and the caller's mask is
// left as it was.
TEST(QuietThread, BlocksEverySignalInTheThreadOnly) {
  ASSERT_FALSE(blocks(SIGINT));
  bool interrupt = false, terminate = false;
  std::thread thread = quiet_thread([&] {
    interrupt = blocks(SIGINT);
    terminate = blocks(SIGTERM);
  });
  thread.join();
  EXPECT_TRUE(interrupt);
  EXPECT_TRUE(terminate);
  EXPECT_FALSE(blocks(SIGINT));
  EXPECT_FALSE(blocks(SIGTERM));
}

}  // namespace
}  // namespace morv::base
