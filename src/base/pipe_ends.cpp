/*
 * Opens and reads paths that may be FIFOs so that a missing peer never leaves the run stuck in
 * open(2). Both opens use O_NONBLOCK: a written descriptor is switched back to blocking before it
 * is handed out, while a read one stays non-blocking until read_all_waiting has seen what kind of
 * file it is. Waits go through poll_for, which a stop request cuts short as ECANCELED.
 */
#include "base/pipe_ends.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/console.h"
#include "base/file_io.h"

namespace morv::base {
namespace {

constexpr int RETRY_MS = 100;
constexpr std::size_t READ_STEP = 65536;

std::error_code system_error(int error) { return {error, std::generic_category()}; }

bool stop_requested(const PeerWait& wait) {
  return wait.interrupts != nullptr && wait.interrupts->requested();
}

// Waits up to `timeout_ms` for `fd` to be readable (-1: no descriptor, only the stop pipe).
// False when a stop request came.
bool poll_for(int fd, int timeout_ms, const PeerWait& wait) {
  // poll skips negative descriptors, so both slots can be passed even when one or both are unused;
  // with neither in use this is a plain sleep.
  pollfd fds[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
  if (wait.interrupts != nullptr) fds[1].fd = wait.interrupts->wake_fd();
  // True does not mean readable: a timeout or a poll error gives it too, so callers must retry
  // their own call.
  if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return true;
  return !stop_requested(wait);
}

std::error_code blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error(errno);
  return {};
}

}  // namespace

PeerWait reader_wait(Console& console, const Interrupts& interrupts, std::string name) {
  return {
      &interrupts, [&console, name = std::move(name)] {
        console.print_error("Waiting for a program to read " + name + " (a pipe); Ctrl-C stops.");
      }};
}

std::error_code open_for_writing(const std::string& path, int flags, mode_t mode,
                                 const PeerWait& wait, Fd& out) {
  bool told = false;
  for (;;) {
    out.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | flags, mode));
    if (out) return blocking(out.get());
    // ENXIO: a FIFO without a reader.
    if (errno != ENXIO) return system_error(errno);
    // The flag is set even when no callback was given, and keeps later retries silent.
    if (!told && wait.waiting) wait.waiting();
    told = true;
    // The failed open left no descriptor to watch, so this sleeps 100 ms unless the stop pipe
    // wakes it.
    if (!poll_for(-1, RETRY_MS, wait)) return system_error(ECANCELED);
  }
}

std::error_code open_for_reading(const std::string& path, Fd& out) {
  out.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!out) return system_error(errno);
  return {};
}

std::error_code read_all_waiting(int fd, std::string& out, std::size_t limit,
                                 const PeerWait& wait) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  // Anonymous pipes count as FIFOs here as well; other files take the ordinary blocking read.
  if (!S_ISFIFO(st.st_mode)) {
    if (const std::error_code error = blocking(fd)) return error;
    return read_all(fd, out, limit);
  }
  // Opened without waiting, a FIFO reads as ended while no writer has come: the end counts only
  // once poll() tells of writers that came and went (POLLHUP, which it holds back until then).
  out.clear();
  bool told = false;
  const auto started = std::chrono::steady_clock::now();
  std::string block(READ_STEP, '\0');
  // The size is checked before each read, so `out` may pass `limit` by up to one block; a longer
  // `out` tells the caller that the input exceeded it.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n > 0) {
      out.append(block, 0, static_cast<std::size_t>(n));
      continue;
    }
    // EAGAIN means that a writer is connected but has sent nothing yet.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return system_error(errno);
    if (n == 0) {
      pollfd probe{fd, POLLIN, 0};
      if (::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP) != 0) return {};
    }
    if (stop_requested(wait)) return system_error(ECANCELED);
    // Once a byte has come or the notice was given, nothing is left to time, and the wait has no
    // end but data, hang-up or a stop.
    int timeout = -1;
    if (!told && out.empty()) {
      const auto waited = std::chrono::steady_clock::now() - started;
      if (waited >= wait.notice_after) {
        if (wait.waiting) wait.waiting();
        told = true;
      } else {
        // The cast cuts fractions, so one is added: with 0.4 ms left, a timeout of 0 would make
        // the loop spin until the notice is due.
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       wait.notice_after - waited)
                                       .count()) +
                  1;
      }
    }
    if (!poll_for(fd, timeout, wait)) return system_error(ECANCELED);
  }
  return {};
}

}  // namespace morv::base
