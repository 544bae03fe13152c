#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morv::testing {

// A forward HTTP proxy on a free loopback port for the length of a scope. Whatever host a
// request names, the proxy carries it to 127.0.0.1:`upstream_port`, so a name that never
// resolves reaches a local service through the proxy alone. It carries CONNECT tunnels (HTTPS:
// the bytes pass untouched) and plain requests in absolute form ("GET http://host/path"), sent
// on with the path alone and "Connection: close" (one request a connection). It records the
// request line and the Proxy-Authorization header of everything it is asked to carry. Stopped
// (connections closed, threads joined) when it goes out of scope.
class TestProxy {
 public:
  struct Seen {
    std::string request_line;         // "CONNECT host:443 HTTP/1.1"
    std::string proxy_authorization;  // the header's value, or empty
  };
  // What a proxy that refuses answers to every request (a CONNECT included) instead of carrying
  // it: "HTTP/1.1 STATUS REASON", the header lines given (each ending in "\r\n"), a length, and
  // the body.
  struct Refusal {
    int status = 407;
    std::string reason = "Proxy Authentication Required";
    std::string headers = "Proxy-Authenticate: Basic realm=\"office\"\r\n";
    std::string body;
  };

  explicit TestProxy(int upstream_port, std::optional<Refusal> refusal = std::nullopt);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  std::vector<Seen> seen() const;

 private:
  void accept_loop();
  void carry(int client);

  int upstream_port_;
  std::optional<Refusal> refusal_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written to when the proxy stops
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace morv::testing
