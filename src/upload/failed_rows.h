#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/pipe_ends.h"
#include "csv_input/csv_reader.h"
#include "csv_input/input_file.h"
#include "upload/input_check.h"

namespace morv::upload {

// Writes the rows numbered in `rows` (as validation numbers them) to `path`, under the input's
// header, each row's bytes exactly as the input holds them, its line break included (and the
// input's byte-order mark before the header; ISO-8859-1 input written back through the same
// mapping, byte for byte), so the file can be fixed and uploaded again. A last row without a line
// break gets the header's. Reads the input once more and keeps the file only when the input
// still holds the bytes that were checked. The file appears complete or not at all: it is written
// to a temporary of its own beside `path`, flushed to disk and renamed over it (over the file a
// symbolic link leads to, so the link stays a link). A pipe or a device (>(...), a FIFO, waited
// for with `wait`) is written straight into. When it cannot (`path` cannot be written, which is
// said before the input is read again; or the input changed), the line that says why, for the
// run to show before it goes on; nullopt once the file is written.
std::optional<std::string> write_failed_rows(const std::string& path, std::vector<std::size_t> rows,
                                             csv_input::CsvReader& reader,
                                             const csv_input::InputFile& file,
                                             const InputCheck& checked,
                                             const base::PeerWait& wait = {});

}  // namespace morv::upload
