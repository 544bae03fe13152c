#include "base/file_replacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace morv::base {
namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path lookup.
constexpr int MAX_LINKS = 40;

std::error_code system_error(int error) { return {error, std::generic_category()}; }

std::string folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? "." : folder.string();
}

}  // namespace

std::optional<std::string> resolve_links(const std::string& path) {
  fs::path current = path;
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    std::error_code error;
    // A path that cannot be looked at (missing, a folder not searchable) is taken as it is:
    // creating or opening it reports the reason.
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current.string();
    const fs::path next = fs::read_symlink(current, error);
    if (error) return current.string();
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::nullopt;
}

bool is_temporary_name(std::string_view name, std::string_view target_name) {
  constexpr std::size_t RANDOM = 6;  // mkstemp's "XXXXXX"
  if (name.size() != target_name.size() + 2 + RANDOM || name[0] != '.' ||
      name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.') {
    return false;
  }
  for (char c : name.substr(name.size() - RANDOM)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

mode_t new_file_mode() {
  // Read where the system shows it: umask() itself can only be read by changing it, which
  // another thread creating a file meanwhile would feel.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(0666 & ~std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

FileReplacement::~FileReplacement() { discard(); }

std::error_code FileReplacement::start(const std::string& target, mode_t mode) {
  discard();
  const fs::path path = target;
  std::string name = folder_of(path) + "/." + path.filename().string() + ".XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  fd_ = fd;
  temporary_ = pattern.data();
  target_ = target;
  size_ = 0;
  committed_ = false;
  // mkstemp makes the file readable by its owner alone; a file system that keeps no modes
  // refuses this, and the file is fine as it is.
  (void)::fchmod(fd_, mode);
  return {};
}

std::error_code FileReplacement::start_in_place(const std::string& target) {
  discard();
  const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  fd_ = fd;
  target_ = target;
  size_ = 0;
  committed_ = false;
  return {};
}

std::error_code FileReplacement::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code FileReplacement::commit() { return finish(true); }

std::error_code FileReplacement::commit_new() {
  if (fd_ >= 0 && temporary_.empty()) return system_error(EINVAL);
  return finish(false);
}

std::error_code FileReplacement::finish(bool replace) {
  if (fd_ < 0) return system_error(EBADF);
  if (temporary_.empty()) {
    // In place: what follows the new content is old bytes, cut off.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::fsync(fd_) != 0) return fail(errno);
    committed_ = true;
    return {};
  }
  if (::fsync(fd_) != 0) return fail(errno);
  if (replace) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
  } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(),
                         RENAME_NOREPLACE) == 0) {
    // In place, and never over a file that came meanwhile.
  } else if (errno != EINVAL && errno != ENOSYS) {
    return fail(errno);
  } else {
    // A file system without RENAME_NOREPLACE: a second name that cannot replace anything, then
    // the temporary's name goes.
    if (::link(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
    (void)::unlink(temporary_.c_str());
  }
  temporary_.clear();
  committed_ = true;
  const int folder = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    // Some file systems cannot flush a folder; the content itself is on disk already.
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

int FileReplacement::release() {
  if (!committed_) return -1;
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileReplacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::error_code FileReplacement::fail(int error) {
  discard();
  return system_error(error);
}

}  // namespace morv::base
