#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"
#include "service/product_id.h"
#include "upload/log_format.h"

namespace morv::upload {

// The open resume log for the length of the upload. A product's way through it:
//   begin(sku)       its create is about to be sent: "unfinished"[sku] = null
//   created(sku, id) the service created it: sku appended to "posted_skus"; "unfinished"[sku]
//                    becomes the id while an extra-content document is still to be delivered,
//                    else goes
//   settle(sku)      nothing more to do for it (extra content delivered, or the create refused)
// Each step is one write of the tail from the closing bracket of "posted_skus"; a tail shorter
// than the one before is padded with spaces (valid JSON), so after any step and any kill the file
// holds a complete document whose meaning is the data() of that moment. close() cuts the padding.
// The file is flushed to disk (fdatasync) at most once a second (on the console's clock) and at
// close.
class ResumeLog {
 public:
  // Writes `log_data` (which must hold a "posted_skus" array) whole, through a temporary file in
  // the same folder, fsync and rename, so the path holds the old or the new document whatever
  // happens; a symlinked path is resolved first, so the link stays a link. When the folder is not
  // writable the file is rewritten in place instead, with a line saying so. Failure (missing
  // folder, permission, not a regular file, disk full): print_error with the path and the
  // reason, RunAborted(1).
  ResumeLog(std::string path, nlohmann::ordered_json log_data, base::Console& console);
  ~ResumeLog();
  ResumeLog(const ResumeLog&) = delete;
  ResumeLog& operator=(const ResumeLog&) = delete;

  void begin(std::string_view sku);
  // `pending_id` nullopt: nothing is left to deliver. The id is kept as the service gave it.
  void created(std::string_view sku, const std::optional<service::ProductId>& pending_id);
  // created() with nothing left to deliver: the SKU recorded, as a plain log has it.
  void record(std::string_view sku) { created(sku, std::nullopt); }
  void settle(std::string_view sku);
  // Cuts the padding, flushes to disk and closes; idempotent, never throws.
  void close();

  // The document as the file holds it ("unfinished" last, absent when empty).
  const nlohmann::ordered_json& data() const { return data_; }
  // Bytes handed to the system since opening (the first write included), and the fdatasync
  // calls; for measurements.
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t syncs() const { return syncs_; }

 private:
  // The bytes from the closing bracket of "posted_skus" to the end of the document.
  std::string tail() const;
  // Writes `piece` at the array's end, padded over what the last write left beyond it; on
  // failure puts the previous bytes back where possible and ends the run.
  void write_tail(const std::string& piece);
  void open_and_write(const std::string& text);
  // Writes `bytes` at `offset` completely; false with errno set on failure.
  bool write_at(std::uint64_t offset, std::string_view bytes);
  void sync_if_due();
  [[noreturn]] void fail_write(int error);

  std::string path_;
  nlohmann::ordered_json data_;
  base::Console& console_;
  int fd_ = -1;
  std::uint64_t array_end_ = 0;  // offset of the closing bracket of "posted_skus"
  std::string middle_;           // the members between "posted_skus" and "unfinished", as bytes
  std::string last_tail_;        // what the file holds from array_end_ on (padding excluded)
  std::uint64_t file_end_ = 0;   // the file's length, padding included
  std::chrono::steady_clock::time_point last_sync_{};
  bool unsynced_ = false;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t syncs_ = 0;
};

}  // namespace morv::upload
