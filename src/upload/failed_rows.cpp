#include "upload/failed_rows.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/file_replacement.h"
#include "csv_input/windows_1252.h"

namespace morv::upload {
namespace {

bool ends_with_line_break(std::string_view bytes) {
  return !bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r');
}

// The line break the header ends with ("\r\n", "\n" or "\r").
std::string_view line_break_of(std::string_view header) {
  if (header.size() >= 2 && header.substr(header.size() - 2) == "\r\n") return "\r\n";
  if (ends_with_line_break(header)) return header.substr(header.size() - 1);
  return "\n";
}

// Where the rows go: a file replaced whole, or, for a pipe or a device the user names on
// purpose (>(...), a FIFO), straight into it.
class Sink {
 public:
  std::error_code open(const std::string& path, const base::PeerWait& wait) {
    struct stat st {};
    streamed_ = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    if (streamed_) return base::open_for_writing(path, 0, 0, wait, stream_);
    // Written to a temporary of its own beside the target and renamed, so the file is whole or
    // absent, and no other file is ever touched on the way. A link stays a link; a link loop
    // leaves the path itself to be replaced.
    return file_.start(base::resolve_links(path).value_or(path));
  }
  std::error_code write(std::string_view bytes) {
    return streamed_ ? base::write_all(stream_.get(), bytes) : file_.write(bytes);
  }
  std::error_code commit() { return streamed_ ? std::error_code() : file_.commit(); }
  void discard() { file_.discard(); }
  bool streamed() const { return streamed_; }

 private:
  bool streamed_ = false;
  base::Fd stream_;
  base::FileReplacement file_;
};

}  // namespace

std::optional<std::string> write_failed_rows(const std::string& path, std::vector<std::size_t> rows,
                                             csv_input::CsvReader& reader,
                                             const csv_input::InputFile& file,
                                             const InputCheck& checked,
                                             const base::PeerWait& wait) {
  std::sort(rows.begin(), rows.end());
  const bool latin1 = file.encoding() == csv_input::Encoding::latin1;
  const auto could_not_write = [&](std::error_code error) {
    if (error == std::errc::operation_canceled) {
      return fmt::format(
          "The rows that were not created were not written to {}: the run was stopped while it "
          "waited for a program to read it.",
          path);
    }
    return fmt::format("Could not write {}: {}.", path, std::strerror(error.value()));
  };
  Sink out;
  std::error_code error = out.open(path, wait);
  // Nothing is read for a file that cannot be written: the reason is the file's.
  if (error) return could_not_write(error);
  std::string pending;
  auto flush = [&] {
    if (!error) error = out.write(pending);
    pending.clear();
  };
  auto add = [&](std::string_view bytes) {
    pending += latin1 ? csv_input::utf8_to_latin1(bytes) : std::string(bytes);
    if (pending.size() >= (1u << 20)) flush();
  };

  try {
    reader.restart();
    // The mark as the input has it, so the file opens in the same encoding.
    if (reader.has_byte_order_mark()) pending += csv_input::UTF8_BOM;
    const std::string& header = reader.header_bytes();
    const std::string_view line_break = line_break_of(header);
    add(header);
    if (!ends_with_line_break(header)) add(line_break);
    csv_input::Record record;
    auto next = rows.begin();
    while (!error && reader.next(record)) {
      if (next == rows.end() || record.row_number != *next) continue;
      ++next;
      add(record.bytes);
      if (!ends_with_line_break(record.bytes)) add(line_break);
    }
  } catch (const csv_input::ReadFault&) {
  }
  flush();
  if (error) {
    out.discard();
    return could_not_write(error);
  }

  // Read to its end, the input must still be the file that was checked.
  if (auto change = input_change(file, checked, true)) {
    out.discard();
    return fmt::format(
        "The rows that were not created could not be written to {}: the input changed during "
        "the upload ({}){}.",
        path, *change, out.streamed() ? ", so what it received may not be those rows" : "");
  }
  if ((error = out.commit())) return could_not_write(error);
  return std::nullopt;
}

}  // namespace morv::upload
