#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morv::cli {

// A file a run writes, as the command line names it.
struct OutputFile {
  std::string name;  // for messages: "--report", "--failed-rows", "the resume log", "--export"
  std::string path;  // as given
  // Replaced whole through a temporary beside it (base::FileReplacement: ".NAME.XXXXXX" in the
  // folder of the file its links lead to).
  bool replaced = false;
  // The resume log: an unreadable one is kept beside it as NAME.unreadable, NAME.unreadable.2, ...
  bool keeps_unreadable = false;
};

// The first way in which one of `outputs` would be written over the input or over a file of
// another output, as a usage error's message; nullopt when there is none. A path is taken as
// it will be written: through its links (a link to a file, or to where a file will be, is that
// file) and its folder's links, and an existing file also by its inode (a hard link). Checked,
// in this order: each output (other than the first, the resume log, whose own check comes
// earlier) against the input and against the resume log; the report against the failed rows;
// then every output against the temporaries and the kept copies of every other.
std::optional<std::string> output_clash(const std::string& input,
                                        const std::vector<OutputFile>& outputs);

// The same for a run that reads no input and keeps no resume log (an export): any two of
// `outputs` that name the same file, then every output against the temporaries and the kept
// copies of every other.
std::optional<std::string> output_clash(const std::vector<OutputFile>& outputs);

}  // namespace morv::cli
