/*
 * Makes a throw-away certificate authority and a server certificate signed by it, by running the
 * openssl command in the caller's folder. The steps build on each other through files: the
 * authority's key and certificate come first, then the server's key and signing request, then the
 * signature that joins them. A failed step throws, so later ones don't run, and files already
 * written stay in the folder.
 */
#include "test_certificates.h"

#include <stdexcept>
#include <vector>

#include "scratch.h"
#include "subprocess.h"

namespace morv::testing {
namespace {

const std::string OPENSSL = "/usr/bin/openssl";

// args[0] has to be the openssl subcommand, since the error message names it.
void openssl(const std::vector<std::string>& args) {
  const RunResult r = run_program(OPENSSL, args);
  if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

}  // namespace

TestCertificates make_test_certificates(const std::string& folder) {
  TestCertificates made{folder + "/authority.pem", folder + "/server.pem", folder + "/server.key"};
  const std::string authority_key = folder + "/authority.key";
  const std::string request = folder + "/server.csr";
  const std::string extensions = folder + "/server.ext";
  // P-256 keys: made at once, unlike RSA ones.
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> args = {
      "req",     "-x509",       "-days", "2",           "-subj", "/CN=Test Authority",
      "-keyout", authority_key, "-out",  made.authority};
  // -nodes leaves the private key unencrypted, so openssl doesn't stop for a passphrase.
  args.insert(args.end(), new_key.begin(), new_key.end());
  openssl(args);
  args = {"req", "-subj", "/CN=" + SERVICE_NAME, "-keyout", made.key, "-out", request};
  args.insert(args.end(), new_key.begin(), new_key.end());
  openssl(args);
  // The signing step takes its extensions from this file. Clients check the host they connect to
  // against subjectAltName, so a name or address missing here fails verification.
  write_file(extensions, "subjectAltName=DNS:" + SERVICE_NAME +
                             ",DNS:localhost,IP:127.0.0.1\n"
                             "basicConstraints=CA:FALSE\n"
                             "keyUsage=digitalSignature\n"
                             "extendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-days", "2", "-in", request, "-CA", made.authority, "-CAkey",
           authority_key, "-set_serial", "2", "-extfile", extensions, "-out", made.certificate});
  return made;
}

}  // namespace morv::testing
