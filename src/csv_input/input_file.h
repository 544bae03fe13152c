#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "base/utf8.h"
#include "csv_input/read_ahead.h"

namespace morv::csv_input {

using base::is_valid_utf8;
using base::utf8_valid_prefix;

// latin1: the ISO-8859-1 fallback, read as windows-1252 reads it (windows_1252.h).
enum class Encoding { utf8, latin1 };

// The mark that may open a UTF-8 file; it is not part of the first line's text.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The most bytes one record, or the first line, may hold. Past it the file is refused rather
// than read into memory whole.
inline constexpr std::size_t MAX_RECORD_BYTES = std::size_t{64} << 20;

// The path names something that is not a regular file (a FIFO, a device, a socket): its bytes
// could not be read a second time, and a device may never end.
class NotRegularFile : public std::runtime_error {
 public:
  explicit NotRegularFile(const std::string& path);
};

// Which file is open, as the file system tells it, and whether its path still leads there.
// Equal identities: same device, inode, size and modification time, and the path led to it
// both times.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool path_leads_here = false;  // the path, looked up again, reaches this device and inode

  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The CSV input, opened once by the command line and read in large blocks by the record reader.
// Rewindable, so the validation pass and the upload pass read the same bytes; the identity and
// the digest let a later pass prove it read what an earlier one checked.
class InputFile {
 public:
  // Throws NotRegularFile for anything but a regular file (a FIFO without a writer does not
  // block the open), std::system_error (with errno) when the path cannot be opened for reading
  // or is a directory (EISDIR).
  // `layout`: the read-ahead's block sizes (tests make them tiny).
  static std::unique_ptr<InputFile> open(const std::string& path,
                                         Encoding encoding = Encoding::utf8,
                                         ReadLayout layout = {});
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }  // as typed
  Encoding encoding() const { return encoding_; }

  // The first physical line's raw bytes (up to, not including, "\n", "\r\n" or "\r"), at most
  // `limit` of them; the file is rewound afterwards. `too_long`, when given, tells whether the
  // line went on past `limit` (then only its first `limit` bytes are returned). Throws
  // std::system_error on a read error.
  std::string first_line_bytes(bool* too_long = nullptr, std::size_t limit = MAX_RECORD_BYTES);
  // Back to the first byte; starts a new digest run, and the spans take() handed out are gone.
  // Throws std::system_error when the file cannot be repositioned.
  void rewind();
  // Up to `size` raw bytes from the current position; 0 at the end. Throws std::system_error.
  // The bytes come through a ReadAhead started at the first read() after open() or rewind().
  std::size_t read(char* buffer, std::size_t size);
  // Up to `most` raw bytes from the current position in place, inside the read-ahead's block
  // (ReadAhead::take: valid until the take() after the next one, or a rewind()); an empty span
  // at the end. Throws std::system_error. Reads and takes may be mixed.
  ReadAhead::Span take(std::size_t most);
  // UTF-8 input: the runs of reads started from now on also mark the bytes that may end a field
  // of `stops` (ReadAhead::Span::stop_bits).
  void mark_stops(StopBytes stops);
  // Up to `size` raw bytes from `offset`, leaving the position and the digest alone (error
  // reports only).
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size);

  // The open file's identity now (fstat of the descriptor, stat of the path). Throws
  // std::system_error when the descriptor cannot be examined.
  FileIdentity identity() const;
  // The file's size now; 0 when it cannot be told.
  std::uint64_t size() const;
  // The digest of every byte read() delivered from offset 0 on, once a read() returned 0 after
  // an unbroken sequential run (no read error). A rewind() starts a new run but keeps the
  // finished run's digest until the new run delivers its first byte; nullopt before any run
  // finished, and while a run is under way.
  std::optional<Digest> digest_to_end() const;

 private:
  InputFile(std::string path, Encoding encoding, base::Fd fd, ReadLayout layout);

  std::string path_;
  Encoding encoding_;
  base::Fd fd_;
  ReadLayout layout_;
  std::unique_ptr<ReadAhead> ahead_;  // the current run of reads, from offset 0
  std::optional<StopBytes> stops_;    // marked by the runs of reads
  std::optional<Digest> digest_;      // of the last run read to its end
  bool run_delivered_ = false;        // the current run has delivered a byte
};

// "Could not read PATH: REASON", what every pass says of a read of the input that failed.
std::string read_failure(const InputFile& file, const std::system_error& error);

}  // namespace morv::csv_input
