/*
 * Accepts connections on a loopback port and gives each one a thread, which reads the request
 * head, records it, and then either sends the fixed refusal or connects to the upstream port and
 * copies bytes both ways. The recorded requests are shared between these threads and the test, so
 * they are touched under the mutex. The upstream port and the refusal are set before the acceptor
 * starts and only read after that. One pipe, polled beside the sockets, ends the waits of all
 * threads when the destructor writes to it.
 */
#include "test_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace morv::testing {
namespace {

// A connection that stays silent this long is given up (the tool's own time-outs are longer).
constexpr int IDLE_MS = 30000;
// Tested before each read of up to 4096 bytes, so a head can grow past this by one read before the
// connection is dropped.
constexpr std::size_t MAX_HEAD = 65536;

// Reads errno, so the call being checked must be the last one made before it.
void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test proxy: ") + what + ": " + std::strerror(errno));
}

// MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that would
// end the test process. A size of 0 succeeds without a call, which lets carry() pass an empty
// rest.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until `fd` or the wake-up pipe is readable; false on the wake-up or a time-out.
bool readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, IDLE_MS);
    if (n < 0 && errno == EINTR) continue;
    // A wake-up wins even when `fd` has data too. A hang-up or error on `fd` counts as readable,
    // and the caller's recv then reports it.
    return n > 0 && fds[1].revents == 0;
  }
}

int connect_upstream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Passes bytes both ways until either side closes (or the proxy stops).
void relay(int a, int b, int wake) {
  char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 3, IDLE_MS);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: after a hang-up recv returns what is left and then 0,
      // which ends the relay.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      if (!send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(got))) return;
    }
  }
}

// The value of header `name` (case-insensitive) in `head`, or empty.
std::string header(const std::string& head, const std::string& name) {
  // `at` stays on the "\r\n" before the next field, so the search begins after the request line.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    // Comparing the lengths first makes this a whole-name match: "Proxy-Authorization-X" has its
    // colon too far along.
    if (colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = end;
  }
  return {};
}

// The head of a plain request as the service takes it: the path alone, the proxy's headers
// left out, the connection closed after the answer.
std::string origin_form(const std::string& head) {
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t space = line.find(' ');
  const std::size_t version = line.rfind(' ');
  std::string target = line.substr(space + 1, version - space - 1);
  const std::size_t scheme = target.find("://");
  if (scheme != std::string::npos) {
    const std::size_t path = target.find('/', scheme + 3);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  std::string out = line.substr(0, space) + " " + target + line.substr(version) + "\r\n";
  std::size_t at = line_end;
  while (at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string field = head.substr(at + 2, end - at - 2);
    // Moved on before the `continue` below, or a dropped header would be read again forever.
    at = end;
    if (field.empty()) break;
    const std::string name = field.substr(0, field.find(':'));
    if (::strcasecmp(name.c_str(), "Proxy-Authorization") == 0 ||
        ::strcasecmp(name.c_str(), "Proxy-Connection") == 0 ||
        ::strcasecmp(name.c_str(), "Connection") == 0) {
      continue;
    }
    out += field + "\r\n";
  }
  return out + "Connection: close\r\n\r\n";
}

}  // namespace

TestProxy::TestProxy(int upstream_port, std::optional<Refusal> refusal)
    : upstream_port_(upstream_port), refusal_(std::move(refusal)) {
  check(::pipe2(wake_, O_CLOEXEC) == 0, "pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still zero, so the system picks a free one; getsockname then tells
  // which.
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listener_, 64) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
        "getsockname");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestProxy::~TestProxy() {
  stopping_ = true;
  // Nobody reads this byte, so the pipe stays readable and a single write wakes every thread. The
  // pipe is closed only after the joins, since the threads poll it until they end.
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  // No connection starts once the acceptor has ended.
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<TestProxy::Seen> TestProxy::seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void TestProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // carry() returns from many places and leaves `client` open; it is closed here, once.
    connections_.emplace_back([this, client] {
      carry(client);
      ::close(client);
    });
  }
}

void TestProxy::carry(int client) {
  std::string head;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > MAX_HEAD || !readable(client, wake_[0])) return;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // A read can run past the head, into a body or the first tunnel bytes; these are kept to be sent
  // upstream.
  std::string rest = head.substr(head_end + 4);
  // One "\r\n" stays, so every line is terminated, as header() and origin_form() expect.
  head.resize(head_end + 2);
  {
    // Recorded before anything is answered, so a client that has its reply finds the request in
    // seen(), refused ones included.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({head.substr(0, head.find("\r\n")), header(head, "Proxy-Authorization")});
  }
  if (refusal_) {
    const std::string answer = "HTTP/1.1 " + std::to_string(refusal_->status) + " " +
                               refusal_->reason + "\r\n" + refusal_->headers +
                               "Content-Length: " + std::to_string(refusal_->body.size()) +
                               "\r\nConnection: close\r\n\r\n" + refusal_->body;
    send_all(client, answer.data(), answer.size());
    return;
  }
  const int upstream = connect_upstream(upstream_port_);
  if (upstream < 0) {
    const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    send_all(client, refusal.data(), refusal.size());
    return;
  }
  bool carried = true;
  // For a tunnel the head stops here and the client is told to start; otherwise the rewritten head
  // goes upstream.
  if (head.compare(0, 8, "CONNECT ") == 0) {
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    carried = send_all(client, established.data(), established.size());
  } else {
    const std::string forwarded = origin_form(head);
    carried = send_all(upstream, forwarded.data(), forwarded.size());
  }
  // `rest` goes first because it was received before anything relay() will read.
  if (carried && send_all(upstream, rest.data(), rest.size())) relay(client, upstream, wake_[0]);
  ::close(upstream);
}

}  // namespace morv::testing
