#include "upload/failed_rows.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

bool write_failed_rows(const std::string& path, std::vector<std::size_t> rows,
                       csv_input::CsvReader& reader, const csv_input::InputFile& file,
                       const InputCheck& checked, base::Console& console) {
  std::sort(rows.begin(), rows.end());
  const bool latin1 = file.encoding() == csv_input::Encoding::latin1;
  // Written beside the target and renamed, so the file is whole or absent.
  const std::string partial = path + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int error = fd < 0 ? errno : 0;
  std::string pending;
  auto flush = [&] {
    std::string_view left = pending;
    while (error == 0 && !left.empty()) {
      ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
    }
    pending.clear();
  };
  auto add = [&](std::string_view bytes) {
    pending += latin1 ? csv_input::utf8_to_latin1(bytes) : std::string(bytes);
    if (pending.size() >= (1u << 20)) flush();
  };

  try {
    reader.restart();
    const std::string& header = reader.header_bytes();
    const std::string_view line_break = line_break_of(header);
    add(header);
    if (!ends_with_line_break(header)) add(line_break);
    csv_input::Record record;
    auto next = rows.begin();
    while (error == 0 && reader.next(record)) {
      if (next == rows.end() || record.row_number != *next) continue;
      ++next;
      add(record.bytes);
      if (!ends_with_line_break(record.bytes)) add(line_break);
    }
  } catch (const csv_input::ReadFault&) {
  }
  flush();
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;

  // Read to its end, the input must still be the file that was checked.
  if (auto change = input_change(file, checked, true)) {
    ::unlink(partial.c_str());
    console.print_error(fmt::format(
        "The rows that were not created could not be written to {}: the input changed during "
        "the upload ({}).",
        path, *change));
    return false;
  }
  if (error == 0 && ::rename(partial.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(partial.c_str());
    console.print_error(fmt::format("Could not write {}: {}.", path, std::strerror(error)));
    return false;
  }
  return true;
}

}  // namespace morv::upload
