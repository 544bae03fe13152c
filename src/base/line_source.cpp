#include "base/line_source.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace morv::base {

FdLineSource::FdLineSource(int fd, const Interrupts& interrupts)
    : fd_(fd), interrupts_(interrupts) {}

LineSource::Result FdLineSource::read_line(std::string& line) {
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line.assign(buffer_, 0, newline);
      buffer_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Result::line;
    }
    if (eof_) {
      if (buffer_.empty()) return Result::end_of_input;
      line = std::move(buffer_);
      buffer_.clear();
      return Result::line;
    }
    if (interrupts_.requested()) return Result::interrupted;
    // Waiting in poll on both descriptors leaves no window in which a signal could arrive
    // unseen between the check above and a blocking read.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupts_.wake_fd(), POLLIN, 0}};
    int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) {
      eof_ = true;  // an input that cannot be waited on ends like a closed one
      continue;
    }
    if (ready <= 0 || fds[0].revents == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof_ = true;  // an unreadable input ends like a closed one
    }
  }
}

LineSource::Result ScriptedLines::read_line(std::string& line) {
  if (lines_.empty()) return Result::end_of_input;
  line = std::move(lines_.front());
  lines_.pop_front();
  return Result::line;
}

bool FdLineSource::is_terminal() const { return isatty(fd_) != 0; }

std::shared_ptr<void> FdLineSource::hide_echo() {
  termios saved{};
  if (!is_terminal() || tcgetattr(fd_, &saved) != 0) return nullptr;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(fd_, TCSAFLUSH, &quiet);
  int fd = fd_;
  // The deleter restores the echo on every way out of the prompt, exceptions included.
  return std::shared_ptr<void>(new termios(saved), [fd](void* p) {
    auto* original = static_cast<termios*>(p);
    tcsetattr(fd, TCSAFLUSH, original);
    delete original;
  });
}

}  // namespace morv::base
