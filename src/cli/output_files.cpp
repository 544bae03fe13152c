#include "cli/output_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "base/file_replacement.h"

namespace morv::cli {
namespace {

namespace fs = std::filesystem;

// Where a path is written: the file its links lead to (a link loop: the path itself), in its
// folder with that folder's own links resolved, absolute.
fs::path written_path(const std::string& path) {
  fs::path written = fs::absolute(base::resolve_links(path).value_or(path)).lexically_normal();
  std::error_code error;
  const fs::path folder = fs::canonical(written.parent_path(), error);
  if (!error) written = folder / written.filename();
  return written;
}

// Two paths name the same file when they reach the same inode (links included), or, for files
// that do not exist yet, when they are written at the same place.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return written_path(a) == written_path(b);
}

// NAME.unreadable, or NAME.unreadable.N.
bool is_kept_name(const std::string& name, const std::string& log_name) {
  const std::string kept = log_name + ".unreadable";
  if (name.compare(0, kept.size(), kept) != 0) return false;
  if (name.size() == kept.size()) return true;
  if (name.size() < kept.size() + 2 || name[kept.size()] != '.') return false;
  for (std::size_t i = kept.size() + 1; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The first two of `outputs` from `from` on that name the same file.
std::optional<std::string> same_files(const std::vector<OutputFile>& outputs, std::size_t from) {
  for (std::size_t i = from; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (same_file(outputs[i].path, outputs[j].path)) {
        return fmt::format("{} and {} name the same file", outputs[i].name, outputs[j].name);
      }
    }
  }
  return std::nullopt;
}

// The first output that would be written over a temporary or a kept copy of another.
std::optional<std::string> over_temporaries(const std::vector<OutputFile>& outputs) {
  // A temporary or a kept copy does not exist when the run starts: what counts is where each
  // output will be written.
  for (const OutputFile& out : outputs) {
    const fs::path written = written_path(out.path);
    for (const OutputFile& other : outputs) {
      if (&other == &out) continue;
      const fs::path others = written_path(other.path);
      if (written.parent_path() != others.parent_path()) continue;
      const std::string name = written.filename().string();
      const std::string other_name = others.filename().string();
      if (other.replaced && base::is_temporary_name(name, other_name)) {
        return fmt::format(
            "{} {} would be written over a temporary file of {}; choose another path", out.name,
            out.path, other.name);
      }
      if (other.keeps_unreadable && is_kept_name(name, other_name)) {
        return fmt::format(
            "{} {} is where {} keeps an unreadable log it replaces; choose another path", out.name,
            out.path, other.name);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> output_clash(const std::string& input,
                                        const std::vector<OutputFile>& outputs) {
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    const OutputFile& out = outputs[i];
    if (same_file(out.path, input)) {
      return fmt::format("{} {} is the input file itself; choose another path", out.name, out.path);
    }
    if (same_file(out.path, outputs[0].path)) {
      return fmt::format("{} {} is the resume log; choose another path", out.name, out.path);
    }
  }
  if (auto clash = same_files(outputs, 1)) return clash;
  return over_temporaries(outputs);
}

std::optional<std::string> output_clash(const std::vector<OutputFile>& outputs) {
  if (auto clash = same_files(outputs, 0)) return clash;
  return over_temporaries(outputs);
}

}  // namespace morv::cli
