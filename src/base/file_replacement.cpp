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

#include "base/file_io.h"

namespace morv::base {
namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path lookup.
constexpr int MAX_LINKS = 40;

std::error_code system_error(int error) { return {error, std::generic_category()}; }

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

std::size_t remove_stale_temporaries(const std::string& target) {
  const std::string folder = folder_of(target);
  const std::string name = fs::path(target).filename().string();
  std::error_code error;
  std::size_t removed = 0;
  // Without exceptions: a folder that cannot be listed has nothing to remove.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_temporary_name(it->path().filename().string(), name)) continue;
    const std::string path = it->path().string();
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    // Locked by a writer: it is in use.
    if (lock_exclusive(fd.get())) continue;
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && there.st_dev == opened.st_dev &&
        there.st_ino == opened.st_ino && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

FileReplacement::~FileReplacement() { discard(); }

std::error_code FileReplacement::start(const std::string& target, mode_t mode) {
  discard();
  const fs::path path = target;
  std::string name = folder_of(target) + "/." + path.filename().string() + ".XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  fd_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd_) return system_error(errno);
  // Held as long as the descriptor is open: remove_stale_temporaries leaves it alone. A file
  // system without locks leaves it unlocked, which costs nothing but that.
  (void)lock_exclusive(fd_.get());
  temporary_ = pattern.data();
  target_ = target;
  size_ = 0;
  committed_ = false;
  // mkstemp makes the file readable by its owner alone; a file system that keeps no modes
  // refuses this, and the file is fine as it is.
  (void)::fchmod(fd_.get(), mode);
  return {};
}

std::error_code FileReplacement::start_in_place(const std::string& target) {
  discard();
  fd_.reset(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd_) return system_error(errno);
  target_ = target;
  size_ = 0;
  committed_ = false;
  return {};
}

std::error_code FileReplacement::write(std::string_view bytes) {
  std::size_t written = 0;
  const std::error_code error = pwrite_all(fd_.get(), bytes, size_, &written);
  size_ += written;
  return error ? fail(error.value()) : error;
}

std::error_code FileReplacement::commit() { return finish(true); }

std::error_code FileReplacement::commit_new() {
  if (fd_ && temporary_.empty()) return system_error(EINVAL);
  return finish(false);
}

std::error_code FileReplacement::finish(bool replace) {
  if (!fd_) return system_error(EBADF);
  if (temporary_.empty()) {
    // In place: what follows the new content is old bytes, cut off.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0 || ::fsync(fd_.get()) != 0) {
      return fail(errno);
    }
    committed_ = true;
    return {};
  }
  if (::fsync(fd_.get()) != 0) return fail(errno);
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
  // A folder that cannot be flushed leaves the new name to the system; the content itself is on
  // disk already.
  (void)sync_folder(folder_of(target_));
  return {};
}

Fd FileReplacement::release() {
  if (!committed_) return Fd();
  return std::move(fd_);
}

void FileReplacement::discard() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

std::error_code FileReplacement::fail(int error) {
  discard();
  return system_error(error);
}

}  // namespace morv::base
