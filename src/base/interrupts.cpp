#include "base/interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace morv::base {

ManualInterrupts::ManualInterrupts() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
}

ManualInterrupts::~ManualInterrupts() {
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void ManualInterrupts::raise(int status) {
  if (status_ == 0) status_ = status;  // before the count, so a waiter that sees it sees both
  ++count_;
  char byte = 1;
  (void)!::write(pipe_[1], &byte, 1);
}

}  // namespace morv::base
