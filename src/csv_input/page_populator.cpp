#include "csv_input/page_populator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "base/quiet_thread.h"

namespace morv::csv_input {

namespace {

// Populated at a time, between looks at whether to stop: a huge page.
constexpr std::size_t CHUNK = std::size_t{2} << 20;
constexpr std::size_t PAGE = 4096;

}  // namespace

PagePopulator::PagePopulator(void* memory, std::size_t bytes)
    : memory_(static_cast<char*>(memory)), bytes_(bytes) {
#ifdef MADV_POPULATE_WRITE
  try {
    thread_ = base::quiet_thread([this] { run(); });
  } catch (...) {
    // Only a head start: without the thread the pages are faulted in where they are written.
  }
#endif
}

PagePopulator::~PagePopulator() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  asked_more_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PagePopulator::ask(std::size_t to) {
  asked_ = std::min(to, bytes_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = asked_;
  }
  asked_more_.notify_all();
}

void PagePopulator::run() {
#ifdef MADV_POPULATE_WRITE
  std::size_t done = 0;
  for (;;) {
    std::size_t to = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      asked_more_.wait(lock, [&] { return stop_ || target_ > done; });
      if (stop_) return;
      to = target_;
    }
    for (; done < to; done += CHUNK) {
      // madvise wants the start of a page; the page that holds the first byte is the memory's.
      char* const start = memory_ + done;
      const std::size_t lead = reinterpret_cast<std::uintptr_t>(start) % PAGE;
      const std::size_t size = std::min(CHUNK, bytes_ - done) + lead;
      if (::madvise(start - lead, size, MADV_POPULATE_WRITE) != 0) {
        return;  // not supported, or the memory is gone: nothing more to do
      }
    }
  }
#endif
}

}  // namespace morv::csv_input
