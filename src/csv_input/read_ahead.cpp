#include "csv_input/read_ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__x86_64__)
#include <xxh_x86dispatch.h>  // XXH3 picks its SIMD code (SSE2, AVX2, AVX-512) at run time
#else
#include <xxhash.h>
#endif

#include "base/file_io.h"
#include "base/quiet_thread.h"

namespace morv::csv_input {

class ReadAhead::Hasher {
 public:
  Hasher() {
    if (state_ == nullptr) throw std::system_error(ENOMEM, std::generic_category());
    XXH3_128bits_reset(state_);
  }
  ~Hasher() { XXH3_freeState(state_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const char* bytes, std::size_t size) { XXH3_128bits_update(state_, bytes, size); }
  Digest digest() const {
    XXH128_hash_t hash = XXH3_128bits_digest(state_);
    return Digest{hash.high64, hash.low64};
  }

 private:
  XXH3_state_t* state_ = XXH3_createState();
};

ReadAhead::ReadAhead(int fd, ReadLayout layout, bool check_utf8, std::optional<StopBytes> stops)
    : fd_(fd),
      layout_{std::max<std::size_t>(layout.block, 1), layout.headroom},
      hasher_(std::make_unique<Hasher>()),
      utf8_check_(check_utf8 ? utf8_check() : nullptr),
      stops_(stops),
      mark_stops_(stops ? stop_marker() : nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    size_at_start_ = static_cast<std::uint64_t>(st.st_size);
  }
  // A file within one block is read by the caller: a thread would cost more than it saves.
  if (size_at_start_ < layout_.block) return;
  thread_ = base::quiet_thread([this] { run(); });
}

ReadAhead::~ReadAhead() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  taken_.notify_all();
  thread_.join();
}

ReadAhead::Result ReadAhead::read_block(Block& block) {
  // No bigger than the rest of the file (plus a byte to see its end): a small file costs a
  // small block, not 4 MiB.
  std::size_t want = layout_.block;
  if (offset_ >= size_at_start_) {
    want = std::min(want, GROWTH_BLOCK);  // past the size seen at the start: most often nothing
  } else if (size_at_start_ - offset_ < want) {
    want = static_cast<std::size_t>(size_at_start_ - offset_) + 1;
  }
  if (block.capacity < want) {
    // Not zero-filled: the read writes every byte used. A block keeps its memory from one use
    // to the next, so the pages are touched afresh only for the first few blocks.
    block.area.reset();
    block.area.reset(new char[layout_.headroom + want + TAILROOM]);
    block.stop_bits.reset();
    if (stops_) block.stop_bits.reset(new std::uint64_t[(want + 63) / 64]);
    block.capacity = want;
  }
  char* const bytes = bytes_of(block);
  Result result;
  std::size_t filled = 0;
  while (filled < want) {
    const ssize_t got = base::pread_some(fd_, bytes + filled, want - filled, offset_ + filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0) {
      result.end = true;
      break;
    } else {
      result.error = errno;
      break;
    }
  }
  block.size = filled;
  offset_ += filled;
  hasher_->update(bytes, filled);
  if (utf8_check_ != nullptr) check_utf8(bytes, filled, result.end);
  block.utf8_valid_to = utf8_valid_to_;
  if (stops_) mark_stops_(bytes, filled, stops_->delimiter, stops_->quote, block.stop_bits.get());
  if (result.end) result.digest = hasher_->digest();
  return result;
}

void ReadAhead::check_utf8(const char* bytes, std::size_t size, bool end) {
  if (!utf8_good_) return;
  // The sequence the last block cut is finished by this one's first continuation bytes; that
  // joint is judged on its own, then the rest of the block up to a sequence it may cut.
  std::size_t lead = 0;
  while (lead < size && lead < 3 && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) {
    ++lead;
  }
  char joint[8];
  std::memcpy(joint, utf8_carry_, utf8_carried_);
  std::memcpy(joint + utf8_carried_, bytes, lead);
  std::size_t joint_size = utf8_carried_ + lead;
  const char* rest = bytes + lead;
  std::size_t rest_size = size - lead;
  if (rest_size == 0 && !end) {
    // Nothing but continuation bytes: the joint may go on in the next block.
    const std::size_t cut = utf8_sequence_boundary(joint, 0, joint_size);
    utf8_good_ = utf8_check_(joint, cut);
    utf8_carried_ = joint_size - cut;
    std::memcpy(utf8_carry_, joint + cut, utf8_carried_);
  } else {
    const std::size_t cut = end ? rest_size : utf8_sequence_boundary(rest, 0, rest_size);
    utf8_good_ = utf8_check_(joint, joint_size) && utf8_check_(rest, cut);
    utf8_carried_ = rest_size - cut;
    std::memcpy(utf8_carry_, rest + cut, utf8_carried_);
  }
  if (utf8_good_) utf8_valid_to_ = offset_ - utf8_carried_;
}

void ReadAhead::run() {
  for (;;) {
    Block block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      taken_.wait(lock, [this] { return stop_ || ready_.size() < DEPTH; });
      if (stop_) break;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    const Result result = read_block(block);
    std::lock_guard<std::mutex> lock(mutex_);
    if (block.size > 0) ready_.push_back(std::move(block));
    error_ = result.error;
    if (result.error == 0 && result.end) {
      at_end_ = true;
      thread_digest_ = result.digest;
    }
    filled_.notify_all();
    if (result.error != 0 || result.end) break;
  }
}

bool ReadAhead::next_block() {
  taken_from_current_ = 0;
  if (!thread_.joinable()) {
    if (inline_error_ != 0) throw std::system_error(inline_error_, std::generic_category());
    if (inline_done_) return false;
    // The block before the current one is read into: spans of the current one stay valid.
    std::swap(previous_, current_);
    const Result result = read_block(current_);
    // The bytes read before an error are delivered first, as the thread does.
    inline_error_ = result.error;
    if (current_.size == 0 && inline_error_ != 0) {
      throw std::system_error(inline_error_, std::generic_category());
    }
    if (result.end) {
      inline_done_ = true;
      digest_ = result.digest;
    }
    return current_.size > 0;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  filled_.wait(lock, [this] { return !ready_.empty() || at_end_ || error_ != 0; });
  if (ready_.empty()) {
    if (error_ != 0) throw std::system_error(error_, std::generic_category());
    digest_ = thread_digest_;
    return false;
  }
  if (previous_.area) spare_.push_back(std::move(previous_));
  previous_ = std::move(current_);
  current_ = std::move(ready_.front());
  ready_.pop_front();
  if (ready_.size() <= REFILL_AT) taken_.notify_all();
  return true;
}

ReadAhead::Span ReadAhead::take(std::size_t most) {
  if (most == 0) return {};
  if (taken_from_current_ == current_.size) {
    if (!next_block()) {
      current_.size = 0;
      return {};
    }
  }
  const std::size_t n = std::min(most, current_.size - taken_from_current_);
  Span span{bytes_of(current_) + taken_from_current_,
            n,
            layout_.headroom + taken_from_current_,
            current_.utf8_valid_to,
            nullptr,
            0,
            StopBytes{}};
  if (stops_) {
    span.stop_bits = current_.stop_bits.get();
    span.stop_bit_origin = taken_from_current_;
    span.stops = *stops_;
  }
  taken_from_current_ += n;
  return span;
}

std::size_t ReadAhead::read(char* out, std::size_t size) {
  const Span span = take(size);
  if (span.size > 0) std::memcpy(out, span.data, span.size);
  return span.size;
}

}  // namespace morv::csv_input
