/*
 * Keeps a file's identity and digest from the time of its check and later tells whether the file
 * still matches them. input_change returns the first difference as text for a message, or nullopt;
 * refuse_if_changed turns that text into a RunAborted.
 */
#include "upload/input_check.h"

#include <fmt/format.h>

#include <system_error>

#include "base/run_aborted.h"
#include "base/text.h"

namespace morv::upload {

InputCheck InputCheck::of(const csv_input::InputFile& file) {
  return {file.identity(), file.digest_to_end()};
}

std::optional<std::string> input_change(const csv_input::InputFile& file, const InputCheck& checked,
                                        bool read_to_end) {
  csv_input::FileIdentity now;
  try {
    now = file.identity();
  } catch (const std::system_error& error) {
    // An identity that cannot be read counts as a change, with the system's message as the reason.
    return std::string(error.code().message());
  }
  const csv_input::FileIdentity& then = checked.identity;
  if (!now.path_leads_here || now.device != then.device || now.inode != then.inode) {
    return std::string("another file took its place");
  }
  if (now.size != then.size) {
    return fmt::format("its size went from {} to {} bytes", then.size, now.size);
  }
  // Compared whole only after place and size, so those more telling reasons win.
  if (now != then) return std::string("it was modified");
  // With no digest from the check, nothing can prove the bytes equal, so that too counts as a
  // change.
  if (read_to_end && (!checked.digest || file.digest_to_end() != checked.digest)) {
    return std::string("its bytes differ from those checked");
  }
  return std::nullopt;
}

void refuse_if_changed(const csv_input::InputFile& file, const InputCheck& checked,
                       bool read_to_end) {
  auto change = input_change(file, checked, read_to_end);
  if (!change) return;
  // What was checked is what may be sent: rows read again from a file that changed since were
  // never checked.
  throw base::RunAborted(
      1, fmt::format("{} changed after it was checked ({}); nothing was sent. Run the command "
                     "again to check it anew.",
                     base::printable(file.path()), *change));
}

}  // namespace morv::upload
