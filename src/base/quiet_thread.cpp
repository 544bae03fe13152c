#include "base/quiet_thread.h"

#include <pthread.h>
#include <signal.h>

namespace morv::base {

std::thread quiet_thread(std::function<void()> work) {
  // A new thread takes the mask of the thread that makes it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread;
  try {
    thread = std::thread(std::move(work));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace morv::base
