// Company networks: proxies from the environment, certificate authorities of one's own, and a
// plain-HTTP service addressed as https://. The built binary against the sandbox, reached
// through a loopback proxy under a name that never resolves, or directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "test_certificates.h"
#include "test_proxy.h"
#include "upload_fixture.h"

namespace morv::testing {
namespace {

const std::string THREE_ROWS = "sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n";

// Every variable that steers the connections: taken out of the inherited environment, so proxy
// settings of the machine running the tests change nothing here.
const std::vector<std::string> NETWORK_VARIABLES = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                    "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                    "no_proxy",    "NO_PROXY",   "SSL_CERT_FILE"};

RunResult run_in_network(const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {}) {
  env["NO_COLOR"] = "1";
  Subprocess child(TOOL, {args, "", env, NETWORK_VARIABLES});
  child.close_stdin();
  const int status = child.wait();
  return {status, child.out(), child.err()};
}

std::string port_of(const std::string& url) { return url.substr(url.rfind(':') + 1); }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A sandbox serving HTTPS with a certificate of a private authority made for the test.
struct TlsUpload {
  TlsUpload() : made(make_test_certificates(certificates.path())), upload(THREE_ROWS, config()) {}
  sandbox::Config config() const {
    sandbox::Config c;
    c.tls_certificate = made.certificate;
    c.tls_key = made.key;
    return c;
  }
  ScopedTempDir certificates;
  TestCertificates made;
  Upload upload;
};

// Plain HTTP through the proxy of http_proxy: the proxy gets every request in absolute form,
// with its credentials, which the trace leaves out.
TEST(Network, PlainRequestsGoThroughTheProxyOfHttpProxy) {
  Upload u(THREE_ROWS);
  TestProxy proxy(std::stoi(port_of(u.service.url())));
  const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
  RunResult r =
      run_in_network({u.csv, "--server", "http://" + SERVICE_NAME, "--token", TOKEN, "--verbose"},
                     {{"http_proxy", "http://alice:proxy-s3cret@" + proxy_address}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(u.creates().size(), 3u);
  EXPECT_EQ(count(r.out, " Using proxy http://" + proxy_address + " (from http_proxy)\n"), 1u)
      << r.out;
  EXPECT_EQ((r.out + r.err).find("proxy-s3cret"), std::string::npos);
  const auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), u.service.sandbox().requests().size());
  EXPECT_EQ(seen[0].request_line, "GET http://" + SERVICE_NAME + "/api/v2/auth/me/ HTTP/1.1");
  for (const auto& s : seen) {
    EXPECT_NE(s.request_line.find(" http://" + SERVICE_NAME + "/api/v2/"), std::string::npos)
        << s.request_line;
    // "alice:proxy-s3cret" in Base64.
    EXPECT_EQ(s.proxy_authorization, "Basic YWxpY2U6cHJveHktczNjcmV0");
  }
}

// HTTPS through a CONNECT proxy, verified with a private authority from --cacert or
// SSL_CERT_FILE.
TEST(Network, HttpsThroughAConnectProxyWithAPrivateAuthority) {
  for (const bool from_environment : {false, true}) {
    SCOPED_TRACE(from_environment ? "SSL_CERT_FILE" : "--cacert");
    TlsUpload tls;
    Upload& u = tls.upload;
    TestProxy proxy(std::stoi(port_of(u.service.url())));
    std::vector<std::string> args = {u.csv,     "--server", SERVICE_NAME,
                                     "--token", TOKEN,      "--verbose"};
    std::map<std::string, std::string> env = {{"https_proxy", proxy.url()}};
    if (from_environment) {
      env["SSL_CERT_FILE"] = tls.made.authority;
    } else {
      args.insert(args.end(), {"--cacert", tls.made.authority});
    }
    RunResult r = run_in_network(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u.creates().size(), 3u);
    EXPECT_EQ(count(r.out, " Using proxy " + proxy.url() + " (from https_proxy)\n"), 1u) << r.out;
    EXPECT_NE(r.out.find(" Trusting the certificate authorities in " + tls.made.authority +
                         (from_environment ? " (from SSL_CERT_FILE)" : " (from --cacert)") +
                         " besides the system's\n"),
              std::string::npos)
        << r.out;
    const auto seen = proxy.seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) {
      EXPECT_EQ(s.request_line, "CONNECT " + SERVICE_NAME + ":443 HTTP/1.1");
    }
  }
}

// Without the authority (or with another one) the service's certificate is refused, and the
// message says what to do.
TEST(Network, PrivateAuthorityIsRefusedWithoutCacert) {
  TlsUpload tls;
  Upload& u = tls.upload;
  TestProxy proxy(std::stoi(port_of(u.service.url())));
  ScopedTempDir other_folder;
  const TestCertificates other = make_test_certificates(other_folder.path());
  const std::string direct = u.service.url();  // https://127.0.0.1:PORT
  struct Case {
    const char* what;
    std::string server;
    std::vector<std::string> extra;
  } cases[] = {
      {"through the proxy", SERVICE_NAME, {}},
      {"directly", direct, {}},
      {"another authority", SERVICE_NAME, {"--cacert", other.authority}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {u.csv, "--server", c.server, "--token", TOKEN};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = run_in_network(args, {{"https_proxy", proxy.url()}});
    EXPECT_EQ(r.status, 1);
    const std::string url = c.server == direct ? direct : "https://" + SERVICE_NAME;
    EXPECT_NE(r.err.find("Login failed: GET /api/v2/auth/me/ failed: no response from " + url +
                         ": SSL certificate problem: unable to get local issuer certificate (no "
                         "certificate authority trusted here signed the service's certificate; "
                         "if your network has its own, give it with --cacert FILE)\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(u.creates().size(), 0u);
}

// The bundle of certificate authorities the system trusts (Debian's ca-certificates).
const std::string SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// The trace names a file of authorities only when it adds some to a connection that is
// verified: not for the system's own bundle (SSL_CERT_FILE often names it), and not for a
// service reached without TLS.
TEST(Network, TrustedAuthoritiesAreTracedOnlyWhenAdded) {
  ASSERT_EQ(::access(SYSTEM_BUNDLE.c_str(), R_OK), 0) << SYSTEM_BUNDLE;
  Upload plain(THREE_ROWS);
  TlsUpload tls;
  struct Case {
    const char* what;
    Upload& upload;
    std::string authorities;
    bool traced;
  } cases[] = {
      {"http://, the system's bundle", plain, SYSTEM_BUNDLE, false},
      {"http://, a private authority", plain, tls.made.authority, false},
      {"https://, a private authority", tls.upload, tls.made.authority, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_in_network({c.upload.csv, "--server", c.upload.service.url(), "--token",
                                  TOKEN, "--verbose", "--if-log-exists", "restart"},
                                 {{"SSL_CERT_FILE", c.authorities}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = " Trusting the certificate authorities in " + c.authorities +
                             " (from SSL_CERT_FILE) besides the system's\n";
    EXPECT_EQ(count(r.out, line), c.traced ? 1u : 0u) << r.out;
    EXPECT_EQ(count(r.out, "Trusting"), c.traced ? 1u : 0u) << r.out;
  }
}

// A loopback service is reached directly whatever the proxy variables say.
TEST(Network, LoopbackIsNeverProxied) {
  Upload plain(THREE_ROWS);
  TlsUpload tls;
  TestProxy proxy(std::stoi(port_of(plain.service.url())));
  std::map<std::string, std::string> env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env[name] = proxy.url();
  }
  const std::string plain_port = port_of(plain.service.url());
  struct Case {
    Upload& upload;
    std::string server, variable, host;
    std::vector<std::string> extra;
  } cases[] = {
      {plain, plain.service.url(), "http_proxy", "127.0.0.1", {}},
      {plain, "http://localhost:" + plain_port, "http_proxy", "localhost", {}},
      {tls.upload,
       tls.upload.service.url(),
       "https_proxy",
       "127.0.0.1",
       {"--cacert", tls.made.authority}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::vector<std::string> args = {c.upload.csv, "--server",  c.server,          "--token",
                                     TOKEN,        "--verbose", "--if-log-exists", "restart"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const std::size_t before = c.upload.service.sandbox().requests().size();
    RunResult r = run_in_network(args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" Not using the proxy of " + c.variable + ": " + c.host +
                         " is a loopback address\n"),
              std::string::npos)
        << r.out;
    EXPECT_GT(c.upload.service.sandbox().requests().size(), before);
  }
  EXPECT_EQ(plain.service.sandbox().products().size(), 3u);
  EXPECT_EQ(tls.upload.service.sandbox().products().size(), 3u);
  EXPECT_TRUE(proxy.seen().empty());
}

// https:// (the default) against a service without TLS: libcurl's message, then what to write.
TEST(Network, PlainHttpAddressedAsHttpsSaysToWriteHttp) {
  Upload u(THREE_ROWS);
  const std::string server = "127.0.0.1:" + port_of(u.service.url());
  RunResult r = run_in_network({u.csv, "--server", server, "--token", TOKEN});
  EXPECT_EQ(r.status, 1);
  const std::string start =
      "Login failed: GET /api/v2/auth/me/ failed: no response from https://" + server + ": ";
  const std::string end = "wrong version number (the server at " + server +
                          " does not answer in TLS; if it serves plain HTTP, write --server "
                          "http://" +
                          server + ")\n";
  ASSERT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << r.err;
}

// A certificate authority file that cannot serve ends the run before anything is asked.
TEST(Network, CertificateAuthorityFileProblemsAreUsageErrors) {
  Upload u(THREE_ROWS);
  const std::string missing = u.dir.file("missing.pem");
  const std::string not_pem = u.dir.write("not.pem", "MIIB...\n");
  const std::string pem = u.dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string problem;
  } cases[] = {
      {"missing", {"--cacert", missing}, {}, "--cacert " + missing + ": No such file or directory"},
      {"folder",
       {"--cacert", u.dir.path()},
       {},
       "--cacert " + u.dir.path() + ": it is not a regular file"},
      {"no certificate",
       {"--cacert", not_pem},
       {},
       "--cacert " + not_pem +
           ": it holds no certificate in PEM form (a \"-----BEGIN CERTIFICATE-----\" block)"},
      {"SSL_CERT_FILE missing",
       {},
       {{"SSL_CERT_FILE", missing}},
       "SSL_CERT_FILE " + missing + ": No such file or directory"},
      // --cacert wins: SSL_CERT_FILE is not looked at.
      {"--cacert over SSL_CERT_FILE",
       {"--cacert", pem, "--check"},
       {{"SSL_CERT_FILE", missing}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No credentials: the tool would ask for them.
    std::vector<std::string> args = {u.csv, "--server", u.service.url()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = run_in_network(args, c.env);
    if (c.problem.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "morv-upload: error: cannot use " + c.problem +
                         "\nUsage: morv-upload [OPTIONS] csv (see --help)\n");
  }
  {
    SCOPED_TRACE("undo reads SSL_CERT_FILE too");
    const std::string journal = u.dir.write("items.csv.log.journal", "");
    RunResult r = run_in_network({"--undo", journal, "--server", u.service.url()},
                                 {{"SSL_CERT_FILE", missing}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "morv-upload: error: cannot use SSL_CERT_FILE " + missing +
                         ": No such file or directory\nUsage: morv-upload [OPTIONS] csv (see "
                         "--help)\n");
  }
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

// A proxy variable libcurl could not use ends the login; its password is never shown.
TEST(Network, UnusableProxyEndsTheLogin) {
  Upload u(THREE_ROWS);
  RunResult r = run_in_network({u.csv, "--server", SERVICE_NAME, "--token", TOKEN},
                               {{"https_proxy", "ftp://alice:s3cret@proxy.example"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Login failed: https_proxy names a proxy of the unsupported kind \"ftp\" "
                       "(use http://, https://, socks4://, socks4a://, socks5:// or socks5h://)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
}

// A proxy's own refusal (407, or a 403 page of its own) names the proxy and what helps, for a
// plain request and for the tunnel of an https:// one; it is never taken for a refused login.
TEST(Network, ProxyRefusalsNameTheProxy) {
  Upload u(THREE_ROWS);
  TestProxy::Refusal page;
  page.status = 403;
  page.reason = "Forbidden";
  page.headers = "Content-Type: text/html\r\n";
  page.body = "<html><body><h1>Access denied</h1>\n<p>Blocked by policy.</p></body></html>";
  struct Case {
    TestProxy::Refusal refusal;
    const char* scheme;
    const char* credentials;
    std::string said;  // after "PROXY (from VARIABLE) "
  } cases[] = {
      {{},
       "http",
       "",
       "refused the request with HTTP 407; it asks for a user name and password: "
       "give them in http_proxy as http://USER:PASSWORD@HOST:PORT"},
      {{},
       "https",
       "alice:pw@",
       "refused the tunnel to https://" + SERVICE_NAME +
           " with HTTP 407; it did not take the user name and password in https_proxy"},
      {page, "http", "",
       "refused the request with HTTP 403: <html><body><h1>Access denied</h1> <p>Blocked by "
       "policy.</p></body></html>; it does not let this service through (ask who runs the "
       "proxy)"},
      {page, "https", "",
       "refused the tunnel to https://" + SERVICE_NAME +
           " with HTTP 403; it does not let this service through (ask who runs the proxy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.refusal.status) + " " + c.scheme);
    TestProxy proxy(std::stoi(port_of(u.service.url())), c.refusal);
    const std::string variable = std::string(c.scheme) + "_proxy";
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    RunResult r = run_in_network({u.csv, "--server", std::string(c.scheme) + "://" + SERVICE_NAME,
                                  "--token", TOKEN, "--quiet", "--keep-going"},
                                 {{variable, "http://" + std::string(c.credentials) + address}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Login failed: GET /api/v2/auth/me/ failed: the proxy http://" + address +
                         " (from " + variable + ") " + c.said + "\n");
    EXPECT_EQ(proxy.seen().size(), 1u);
  }
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

// A redirect is not followed: the message says where it points and what to write; a body
// compressed without being asked for is named as such, not shown as escaped bytes.
TEST(Network, RedirectAndUnaskedCompressionAreNamed) {
  morv::sandbox::Config moved;
  moved.redirect_to = "https://new.example.invalid";
  Upload u(THREE_ROWS, moved);
  RunResult r = run_in_network({u.csv, "--server", u.service.url(), "--token", TOKEN, "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Login failed: GET /api/v2/auth/me/ failed with HTTP 301: redirected to "
            "https://new.example.invalid/api/v2/auth/me/ (requests are not sent on; if the "
            "service moved there, write --server https://new.example.invalid)\n");

  morv::sandbox::Config gzip;
  gzip.gzip_answers = true;
  Upload z(THREE_ROWS, gzip);
  RunResult g = run_in_network({z.csv, "--server", z.service.url(), "--token", TOKEN, "--quiet"});
  EXPECT_EQ(g.status, 1);
  const std::regex expected(
      "Row 1, SKU A1: POST /api/v2/products/ failed: HTTP 201 with a body that is not a JSON "
      "object: \\(a body of [0-9]+ bytes compressed with gzip, though none was asked for\\)\n"
      "Stopped: .*\n");
  EXPECT_TRUE(std::regex_match(g.err, expected)) << g.err;
}

// A server that speaks only TLS 1.0 (openssl s_server -tls1, old ciphers allowed): the handshake
// fails on its version, and the message names it.
TEST(Network, HandshakeRefusedOnAnOldTlsVersionNamesIt) {
  ScopedTempDir folder;
  const TestCertificates made = make_test_certificates(folder.path());
  Subprocess server("/usr/bin/openssl",
                    {{"s_server", "-tls1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert",
                      made.certificate, "-key", made.key, "-accept", "127.0.0.1:0", "-www"}});
  ASSERT_TRUE(server.wait_for_output("ACCEPT 127.0.0.1:", std::chrono::seconds(20)))
      << server.err();
  ASSERT_TRUE(server.wait_for_output("\n", std::chrono::seconds(20)));
  const std::string out = server.out();
  const std::string address = out.substr(
      out.find("127.0.0.1:"), out.find('\n', out.find("127.0.0.1:")) - out.find("127.0.0.1:"));
  ScopedTempDir dir;
  const std::string csv = dir.write("items.csv", THREE_ROWS);
  RunResult r = run_in_network({csv, "--server", "https://" + address, "--token", TOKEN, "--cacert",
                                made.authority, "--quiet"});
  EXPECT_EQ(r.status, 1);
  const std::string start =
      "Login failed: GET /api/v2/auth/me/ failed: no response from https://" + address + ": ";
  const std::string end = " (the server at " + address +
                          " speaks TLS 1.0, older than this system accepts; the service must "
                          "offer TLS 1.2 or later)\n";
  ASSERT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  ASSERT_GE(r.err.size(), end.size());
  EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// A server URL with a path puts the requests below it: a 404 at the login says what to write
// instead. Without a path a 404 gets no such line.
TEST(Network, NotFoundBelowAServerPathSaysWhatToWrite) {
  Upload u(THREE_ROWS);
  const std::string origin = u.service.url();
  for (const std::vector<std::string>& login :
       {std::vector<std::string>{"--token", TOKEN},
        std::vector<std::string>{"--user", "demo@example.com", "--password", "demo"}}) {
    SCOPED_TRACE(login[0]);
    std::vector<std::string> args = {u.csv, "--server", origin + "/api", "--quiet"};
    args.insert(args.end(), login.begin(), login.end());
    RunResult r = run_in_network(args);
    EXPECT_EQ(r.status, 1);
    const std::string request =
        login[0] == "--token" ? "GET /api/v2/auth/me/" : "POST /api/v2/auth/login/";
    EXPECT_EQ(r.err, "Login failed: " + request +
                         " failed with HTTP 404: {\"detail\":\"Not found.\"}\n"
                         "The requests go below the path of --server " +
                         origin + "/api (/api/api/v2/...): if the service answers at " + origin +
                         "/api/v2/, write --server " + origin + ".\n");
  }
  EXPECT_TRUE(u.creates().empty());
}

// A service on the IPv6 loopback, addressed by the URL the sandbox prints for it, is reached
// directly (skipped where the machine has no IPv6).
TEST(Network, Ipv6LoopbackServiceByItsBracketedUrl) {
  sandbox::Sandbox service(sandbox::Config{});
  try {
    service.start("::1", 0);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ScopedTempDir dir;
  const std::string csv = dir.write("items.csv", THREE_ROWS);
  RunResult r = run_in_network({csv, "--server", service.url(), "--token", TOKEN, "--verbose"},
                               {{"http_proxy", "http://127.0.0.1:9"}});
  service.stop();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service.products().size(), 3u);
  EXPECT_NE(r.out.find(" Setting server to " + service.url() + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace morv::testing
