#pragma once

#include <string>

namespace morv::testing {

// A private certificate authority and a server certificate it signed, made with the openssl
// command in a folder of the test's: PEM files.
struct TestCertificates {
  std::string authority;    // the authority's certificate, as --cacert takes it
  std::string certificate;  // the server's, for localhost, 127.0.0.1 and SERVICE_NAME
  std::string key;          // the server's private key
};

// A name that never resolves: only a proxy can reach a service under it.
inline const std::string SERVICE_NAME = "service.example.invalid";

// Throws std::runtime_error with openssl's output when a step fails.
TestCertificates make_test_certificates(const std::string& folder);

}  // namespace morv::testing
