#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/file_replacement.h"
#include "records/log_format.h"
#include "records/log_lock.h"
#include "records/log_reader.h"
#include "records/screen.h"
#include "records/unfinished_entries.h"
#include "service/product_id.h"

namespace morv::records {

// The open resume log for the length of the upload. A product's way through it:
//   begin(sku)       its create is about to be sent: "unfinished"[sku] = null
//   created(sku, id) the service created it: sku appended to "posted_skus"; "unfinished"[sku]
//                    becomes the id while an extra-content document is still to be delivered,
//                    else goes
//   settle(sku)      nothing more to do for it (extra content delivered, or the create refused)
// While "unfinished" is there, "server" follows it: the base URL of the service this run uses.
// Each step is one write of the tail from the closing bracket of "posted_skus" (from its first
// byte that changes); a tail shorter than the one before is padded with spaces (valid JSON), so
// after any step and any kill the file holds a complete document, serialize_log of what the
// protocol made of it, then only spaces. close() cuts the padding. The file is flushed to disk
// (fdatasync) at most once a second (on the screen's steady clock) and at close.
class ResumeLog {
 public:
  // Starts the log at `path` from `contents` (read from that file, or fresh), in the protocol's
  // form (normalized_log with `server`). When the file already holds exactly that document
  // (a canonical log continued as it is), it is only opened. Otherwise the document is written
  // whole through a temporary file in the same folder, fsync and rename, so the path holds the
  // old or the new document whatever happens; a symlinked path is resolved first, so the link
  // stays a link; with `lock`, the new file is locked before it takes the log's name (see
  // LogLock::commit). When the folder is not writable the file is rewritten in place instead,
  // with an error line saying so; the trace tells which way the log was started. Failure
  // (missing folder, permission, not a regular file, disk full), here or at any later step:
  // RunAborted(1) naming the path and the reason.
  // `contents` is only read (its set of SKUs stays the caller's, for the run).
  ResumeLog(std::string path, const LogContents& contents, std::string server, Screen& screen,
            LogLock* lock = nullptr);
  // A log started from `document` (of the log's shape), always written whole.
  ResumeLog(std::string path, const nlohmann::ordered_json& document, std::string server,
            Screen& screen);
  ~ResumeLog();
  ResumeLog(const ResumeLog&) = delete;
  ResumeLog& operator=(const ResumeLog&) = delete;

  void begin(std::string_view sku);
  // `pending_id` nullopt: nothing is left to deliver. The id is kept as the service gave it.
  void created(std::string_view sku, const std::optional<service::ProductId>& pending_id);
  // created() with nothing left to deliver: the SKU recorded, as a plain log has it.
  void record(std::string_view sku) { created(sku, std::nullopt); }
  void settle(std::string_view sku);
  // Cuts the padding, flushes to disk and closes; idempotent, never throws. A lock on the log
  // is not released by it.
  void close();

  // The "unfinished" member as the file holds it (an empty object when absent).
  nlohmann::ordered_json unfinished() const { return entries_.object(); }
  // The entries of "posted_skus", repeats included.
  std::size_t posted_count() const { return posted_count_; }
  // Bytes handed to the system since opening (the first write included), and the fdatasync
  // calls; for measurements.
  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t syncs() const { return syncs_; }

 private:
  // Opens the file as it is when it holds the document already; false when it cannot be.
  bool open_as_it_is(const LogContents& contents);
  // Writes the whole document: `start` (up to the first entry), the entries, the tail.
  void write_whole(const std::string& start, const LogContents& contents);
  // Appends the entries' text of `contents` to the replacement.
  std::error_code copy_entries(const LogContents& contents, base::FileReplacement& file);
  // The bytes from the closing bracket of "posted_skus" to the end of the document.
  void build_tail(std::string& out) const;
  // Makes the file hold `bytes` from the array's end on (the first `inserted` of them join the
  // array), padded over what the last write left beyond it; on failure puts the previous bytes
  // back where possible and ends the run.
  void write_tail(std::string& bytes, std::size_t inserted = 0);
  // Writes `bytes` at `offset` completely, counting what the system took.
  std::error_code write_at(std::uint64_t offset, std::string_view bytes);
  void sync_if_due();
  [[noreturn]] void fail_write(int error);

  std::string path_;
  std::string target_;       // the file the path leads to
  std::string server_text_;  // , "server": "..."
  Screen& screen_;
  LogLock* lock_;
  base::Fd fd_;
  std::size_t posted_count_ = 0;
  std::uint64_t array_end_ = 0;  // offset of the closing bracket of "posted_skus"
  std::string middle_;           // the members between "posted_skus" and "unfinished", as bytes
  UnfinishedEntries entries_;
  std::string last_tail_;       // what the file holds from array_end_ on (padding excluded)
  std::string next_tail_;       // the buffer the next tail is made in
  std::uint64_t file_end_ = 0;  // the file's length, padding included
  std::chrono::steady_clock::time_point last_sync_{};
  bool unsynced_ = false;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t syncs_ = 0;
};

}  // namespace morv::records
