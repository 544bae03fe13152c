/*
 * Checks a path in stages, from the file's type and size to its bytes, and returns at the first
 * stage that fails. On each failure pem is left empty and problem filled, so a caller needs to
 * look only at problem.
 */
#include "service/certificate_authorities.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace morv::service {

CertificateAuthorities read_certificate_authorities(const std::string& path) {
  CertificateAuthorities read;
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &status) != 0) {
    read.problem = std::strerror(errno);
    return read;
  }
  // A directory would read as empty, a device or a pipe might never end.
  if (!S_ISREG(status.st_mode)) {
    read.problem = "it is not a regular file";
    return read;
  }
  // Checked before reading, so that an oversized file is not loaded; exactly 4194304 bytes still
  // passes.
  if (static_cast<std::size_t>(status.st_size) > MAX_CERTIFICATE_AUTHORITY_BYTES) {
    read.problem =
        fmt::format("it is larger than {} MiB, which no file of certificate authorities is",
                    MAX_CERTIFICATE_AUTHORITY_BYTES >> 20);
    return read;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    read.problem = std::strerror(errno);
    return read;
  }
  read.pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    read.pem.clear();
    read.problem = std::strerror(errno);
    return read;
  }
  // The marker may stand anywhere, so text ahead of the first certificate is accepted; the block's
  // contents are not parsed here.
  if (read.pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    read.pem.clear();
    read.problem = "it holds no certificate in PEM form (a \"-----BEGIN CERTIFICATE-----\" block)";
  }
  return read;
}

}  // namespace morv::service
