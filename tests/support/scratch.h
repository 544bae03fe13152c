#pragma once

#include <string>
#include <string_view>

namespace morv::testing {

// A scratch folder for one test, removed afterwards unless the test failed (then it is kept and
// its path printed, to look at what the run left behind).
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to `name` inside the folder and returns the full path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Writes `bytes` to `path` (created or replaced).
void write_file(const std::string& path, const std::string& bytes);

// A file with the given bytes in a scratch folder of its own, which goes with it.
class ScratchFile {
 public:
  ScratchFile(std::string_view name, std::string_view bytes)
      : path_(dir_.write(std::string(name), std::string(bytes))) {}
  const std::string& path() const { return path_; }

 private:
  ScopedTempDir dir_;
  std::string path_;
};

}  // namespace morv::testing
