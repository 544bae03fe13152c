#pragma once

#include <cstddef>
#include <string>

namespace morv::service {

// The largest file of certificate authorities read (the system's whole bundle is under 1 MiB).
inline constexpr std::size_t MAX_CERTIFICATE_AUTHORITY_BYTES = 4u << 20;

// A file of certificate authorities the tool is to trust besides the system's (--cacert).
struct CertificateAuthorities {
  std::string pem;      // the file's bytes
  std::string problem;  // why it cannot serve ("No such file or directory"); empty when it can
};

// Reads `path`: it must be a readable regular file of at most MAX_CERTIFICATE_AUTHORITY_BYTES
// that holds at least one certificate in PEM form ("-----BEGIN CERTIFICATE-----"), the form
// libcurl's TLS library reads. The problem is said without the path, which the caller names
// with its source ("cannot use --cacert FILE: " and the problem).
CertificateAuthorities read_certificate_authorities(const std::string& path);

}  // namespace morv::service
