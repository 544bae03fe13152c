#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/console.h"

namespace morv::upload {

// The resume log records the SKU of every product created, so a later run over the same input
// can leave those rows out. The file is plain ASCII JSON: {"posted_skus": ["A1", "B2"]}.

// The exact file bytes of a log document: ", " between elements, ": " after keys, no indentation,
// no final line break, every non-ASCII character as \uXXXX (surrogate pairs beyond the basic
// plane), members in their order. Never throws for text: invalid UTF-8 becomes \ufffd.
std::string serialize_log(const nlohmann::ordered_json& log_data);

// A fresh document: {"posted_skus": []}.
nlohmann::ordered_json fresh_log();

// Loads the log at `path` and asks what to do when one exists; returns the document to use.
// No file: a fresh document, nothing asked. Not a regular file, not UTF-8 or not JSON: "Could not
// read logfile, using empty log." and a fresh document. A stop chosen by the user: a plain line
// and RunAborted(0). JSON of another shape, or a file that cannot be read: print_error naming the
// file and RunAborted(1). The file is never changed here.
nlohmann::ordered_json load_and_decide(const std::string& path, base::Console& console);

// The open log for the length of the upload. Every record leaves the file's bytes equal to
// serialize_log(data()), writing only the changed tail with one unbuffered write, so a kill after
// any record leaves a complete, valid log. Closed on every way out (destructor).
class ResumeLog {
 public:
  // Opens (creating or cutting to zero) and writes `log_data`, which must hold a "posted_skus"
  // array. Failure (missing folder, permission, disk full): print_error with the path and the
  // system's reason, RunAborted(1).
  ResumeLog(std::string path, nlohmann::ordered_json log_data, base::Console& console);
  ~ResumeLog();
  ResumeLog(const ResumeLog&) = delete;
  ResumeLog& operator=(const ResumeLog&) = delete;

  // Appends `sku` to "posted_skus" and brings the file up to date. Failure: the file is put back
  // to its previous valid state where possible, print_error with path and reason, RunAborted(1).
  void record(std::string_view sku);
  // Closes the file; idempotent, never throws.
  void close();

  const nlohmann::ordered_json& data() const { return data_; }
  // Bytes handed to the system since opening (the first write included); for measurements.
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  // Writes `bytes` at `offset` completely; false with errno set on failure.
  bool write_at(std::uint64_t offset, std::string_view bytes);
  // After a partial write (disk full) broke the tail: the document as before the record.
  bool restore_previous();
  [[noreturn]] void fail_write(int error);

  std::string path_;
  nlohmann::ordered_json data_;
  base::Console& console_;
  int fd_ = -1;
  // Offset of the closing bracket of "posted_skus" in the file, and the bytes from it to the end.
  std::uint64_t array_end_ = 0;
  std::string tail_;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace morv::upload
