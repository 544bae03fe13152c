#include "base/spool_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/file_io.h"

namespace morv::base {
namespace {

// Gathered before a write: few enough calls that the writes cost nothing beside the rows.
constexpr std::size_t BLOCK = 1 << 20;

std::error_code system_error(int error) { return {error, std::generic_category()}; }

}  // namespace

std::error_code SpoolFile::open(const std::string& target) {
  const std::string folder = folder_of(target);
  fd_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_) {
    // A file system without unnamed files: a name for an instant.
    const std::string name = std::filesystem::path(target).filename().string();
    std::string path = folder + "/." + name + ".XXXXXX";
    std::vector<char> pattern(path.begin(), path.end());
    pattern.push_back('\0');
    fd_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd_) return system_error(errno);
    (void)::unlink(pattern.data());
  }
  pending_.clear();
  pending_.reserve(BLOCK);
  size_ = written_ = 0;
  return {};
}

std::error_code SpoolFile::append(std::string_view bytes) {
  pending_.append(bytes);
  size_ += bytes.size();
  return pending_.size() >= BLOCK ? flush() : std::error_code();
}

std::error_code SpoolFile::flush() {
  if (pending_.empty()) return {};
  if (!fd_) return system_error(EBADF);
  const std::error_code error = pwrite_all(fd_.get(), pending_, written_);
  if (error) return error;
  written_ += pending_.size();
  pending_.clear();
  return {};
}

ssize_t SpoolFile::read(char* out, std::size_t size, std::uint64_t offset) const {
  if (!fd_) {
    errno = EBADF;
    return -1;
  }
  return pread_some(fd_.get(), out, size, offset);
}

}  // namespace morv::base
