#include "upload/failed_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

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

}  // namespace

std::optional<std::string> write_failed_rows(const std::string& path, std::vector<std::size_t> rows,
                                             csv_input::CsvReader& reader,
                                             const csv_input::InputFile& file,
                                             const InputCheck& checked) {
  std::sort(rows.begin(), rows.end());
  const bool latin1 = file.encoding() == csv_input::Encoding::latin1;
  // Written to a temporary of its own beside the target and renamed, so the file is whole or
  // absent, and no other file is ever touched on the way. A link stays a link; a link loop
  // leaves the path itself to be replaced.
  const std::string target = base::resolve_links(path).value_or(path);
  base::FileReplacement out;
  std::error_code error = out.start(target);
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

  // Read to its end, the input must still be the file that was checked.
  if (auto change = input_change(file, checked, true)) {
    out.discard();
    return fmt::format(
        "The rows that were not created could not be written to {}: the input changed during "
        "the upload ({}).",
        path, *change);
  }
  if (!error) error = out.commit();
  if (error) return fmt::format("Could not write {}: {}.", path, std::strerror(error.value()));
  return std::nullopt;
}

}  // namespace morv::upload
