#include "base/interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace morv::base {

ManualInterrupts::ManualInterrupts() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  wake_read_.reset(ends[0]);
  wake_write_.reset(ends[1]);
}

void ManualInterrupts::raise(int status) {
  if (status_ == 0) status_ = status;  // before the count, so a waiter that sees it sees both
  ++count_;
  char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
}

}  // namespace morv::base
