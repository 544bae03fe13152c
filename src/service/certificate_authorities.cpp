/*
 * Opens the file once and makes each check on that descriptor, so the file examined is the one
 * read. The checks run from cheap to costly: kind, size, content. Each failure returns at once
 * with problem set and pem empty.
 */
#include "service/certificate_authorities.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/file_io.h"

namespace morv::service {

CertificateAuthorities read_certificate_authorities(const std::string& path) {
  CertificateAuthorities read;
  // Non-blocking: a FIFO put there is refused below, never waited for.
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  // If the open fails, fstat is not called, so errno belongs to whichever call failed.
  if (!fd || ::fstat(fd.get(), &status) != 0) {
    read.problem = std::strerror(errno);
    return read;
  }
  // A directory would read as empty, a device or a pipe might never end.
  if (!S_ISREG(status.st_mode)) {
    read.problem = "it is not a regular file";
    return read;
  }
  // Exactly 4194304 bytes still pass; the shift by 20 below prints that limit as 4.
  if (static_cast<std::size_t>(status.st_size) > MAX_CERTIFICATE_AUTHORITY_BYTES) {
    read.problem =
        fmt::format("it is larger than {} MiB, which no file of certificate authorities is",
                    MAX_CERTIFICATE_AUTHORITY_BYTES >> 20);
    return read;
  }
  // The limit is given again because the file can grow after fstat.
  if (const std::error_code error =
          base::read_all(fd.get(), read.pem, MAX_CERTIFICATE_AUTHORITY_BYTES)) {
    read.pem.clear();
    read.problem = std::strerror(error.value());
    return read;
  }
  if (read.pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    read.pem.clear();
    read.problem = "it holds no certificate in PEM form (a \"-----BEGIN CERTIFICATE-----\" block)";
  }
  return read;
}

}  // namespace morv::service
