#pragma once

#include <optional>
#include <string>

#include "csv_input/input_file.h"

namespace morv::upload {

// What the validation pass saw of the input: the file's identity and the digest of every byte
// it checked.
struct InputCheck {
  csv_input::FileIdentity identity;
  std::optional<csv_input::Digest> digest;

  // Taken from `file` right after a pass that read it to its end.
  static InputCheck of(const csv_input::InputFile& file);
};

// Why the file is no longer what was checked (another file at the path, a new size or
// modification time, other bytes read to the end), or nullopt when it is the same. With
// `read_to_end`, the digest of the pass just finished is compared too.
std::optional<std::string> input_change(const csv_input::InputFile& file, const InputCheck& checked,
                                        bool read_to_end);

// Refuses a changed input before anything is sent: RunAborted(1) naming the file and why.
void refuse_if_changed(const csv_input::InputFile& file, const InputCheck& checked,
                       bool read_to_end);

}  // namespace morv::upload
