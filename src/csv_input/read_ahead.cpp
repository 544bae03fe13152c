#include "csv_input/read_ahead.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__x86_64__)
#include <xxh_x86dispatch.h>  // XXH3 picks its SIMD code (SSE2, AVX2, AVX-512) at run time
#else
#include <xxhash.h>
#endif

namespace morv::csv_input {

ReadAhead::ReadAhead(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    size_at_start_ = static_cast<std::uint64_t>(st.st_size);
  // The thread starts with every signal blocked: SIGINT and SIGTERM must interrupt the waits of
  // the main thread, never this one.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  taken_.notify_all();
  thread_.join();
}

void ReadAhead::run() {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = ENOMEM;
    filled_.notify_all();
    return;
  }
  XXH3_128bits_reset(state);
  std::uint64_t offset = 0;
  for (;;) {
    std::vector<char> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      taken_.wait(lock, [this] { return stop_ || ready_.size() < DEPTH; });
      if (stop_) break;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // No bigger than the rest of the file (plus a byte to see its end): a small file costs a
    // small buffer, not 4 MiB filled with zeros.
    std::size_t want = BLOCK;
    if (offset < size_at_start_ && size_at_start_ - offset < BLOCK) {
      want = static_cast<std::size_t>(size_at_start_ - offset) + 1;
    }
    block.resize(want);
    std::size_t filled = 0;
    int error = 0;
    bool end = false;
    while (filled < want) {
      ssize_t got =
          ::pread(fd_, block.data() + filled, want - filled, static_cast<off_t>(offset + filled));
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
      } else if (got == 0) {
        end = true;
        break;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    block.resize(filled);
    offset += filled;
    XXH3_128bits_update(state, block.data(), block.size());
    std::lock_guard<std::mutex> lock(mutex_);
    if (!block.empty()) ready_.push_back(std::move(block));
    if (error != 0) {
      error_ = error;
    } else if (end) {
      at_end_ = true;
      XXH128_hash_t hash = XXH3_128bits_digest(state);
      thread_digest_ = Digest{hash.high64, hash.low64};
    }
    filled_.notify_all();
    if (error != 0 || end) break;
  }
  XXH3_freeState(state);
}

std::size_t ReadAhead::read(char* out, std::size_t size) {
  if (size == 0) return 0;
  if (taken_from_current_ == current_.size()) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!current_.empty()) {
      spare_.push_back(std::move(current_));
      current_.clear();
    }
    filled_.wait(lock, [this] { return !ready_.empty() || at_end_ || error_ != 0; });
    if (ready_.empty()) {
      if (error_ != 0) throw std::system_error(error_, std::generic_category());
      digest_ = thread_digest_;
      return 0;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    taken_from_current_ = 0;
    taken_.notify_all();
  }
  const std::size_t n = std::min(size, current_.size() - taken_from_current_);
  std::memcpy(out, current_.data() + taken_from_current_, n);
  taken_from_current_ += n;
  return n;
}

}  // namespace morv::csv_input
