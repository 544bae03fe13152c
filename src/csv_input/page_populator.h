#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace morv::csv_input {

// Has the kernel fault in the pages of fresh anonymous memory, zeroed and writable, on a thread
// of its own (madvise MADV_POPULATE_WRITE), front to back and a little ahead of where its owner
// writes, so the owner finds them there instead of waiting while each is zeroed: on this kind of
// virtual machine a fresh huge page costs about 2 ms, and the SKU set's arena takes one for
// every 170,000 rows or so. The bytes are never touched from user space: writes to them
// meanwhile are safe (the kernel faults a page in once, for whichever comes first). Where the
// kernel lacks the advice, nothing happens. The thread blocks every signal, so they reach the
// main thread.
class PagePopulator {
 public:
  // Populates nothing until reach() asks.
  PagePopulator(void* memory, std::size_t bytes);
  ~PagePopulator();  // stops after the chunk under way; the memory must outlive it
  PagePopulator(const PagePopulator&) = delete;
  PagePopulator& operator=(const PagePopulator&) = delete;

  // The owner writes at `offset` now: the pages up to AHEAD bytes past it are populated next.
  // Cheap while that stays within what was asked for before.
  void reach(std::size_t offset) {
    if (offset + AHEAD / 2 > asked_) ask(offset + AHEAD);
  }

  static constexpr std::size_t AHEAD = std::size_t{4} << 20;

 private:
  void ask(std::size_t to);
  void run();

  char* const memory_;
  const std::size_t bytes_;
  std::size_t asked_ = 0;  // the owner's copy of target_

  std::mutex mutex_;
  std::condition_variable asked_more_;
  std::size_t target_ = 0;  // populate up to here
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace morv::csv_input
