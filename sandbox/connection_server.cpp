#include "connection_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace morv::sandbox {
namespace {

// How long a started request may stall between bytes before the connection is given up.
constexpr int IO_TIMEOUT_MS = 5000;

thread_local socket_t current_socket = -1;
thread_local bool closing_after_response = false;

// Waits until the socket is ready for `events` (true) or `timeout_ms` passes (false; -1: no
// limit). A shutdown or a peer's close also reads as ready; the read or write then fails.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0 || address.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

// A buffered stream over one accepted socket, in TLS when `ssl` is given: the library's request
// reader takes one byte at a time, so reads are served from a buffer. Writes never raise
// SIGPIPE.
class SocketStream : public httplib::Stream {
 public:
  explicit SocketStream(socket_t sock, SSL* ssl = nullptr) : sock_(sock), ssl_(ssl) {}

  bool is_readable() const override {
    return has_buffered() || wait_for(sock_, POLLIN, IO_TIMEOUT_MS);
  }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, IO_TIMEOUT_MS); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      const bool decrypted = ssl_ != nullptr && SSL_pending(ssl_) > 0;
      if (!decrypted && !wait_for(sock_, POLLIN, IO_TIMEOUT_MS)) return -1;
      ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buffer_, static_cast<int>(sizeof buffer_))
                                  : ::recv(sock_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    if (ssl_ != nullptr) {
      const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // A client that sends its next request early has it waiting here (or decrypted in the TLS
  // layer), not on the socket.
  bool has_buffered() const { return begin_ < end_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

 private:
  socket_t sock_;
  SSL* ssl_;
  char buffer_[16384];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// OpenSSL's reason for the last failure.
std::string tls_error() {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

// A TLS session over an accepted socket, its handshake done; nullptr when the client did not
// complete one (it spoke plain HTTP, or went away).
std::unique_ptr<SSL, decltype(&SSL_free)> accept_tls(SSL_CTX* context, socket_t sock) {
  // OpenSSL writes to the socket itself: a client gone must not raise SIGPIPE in the process
  // (the sandbox may run inside a test). Blocked for this worker thread, the signal stays
  // pending and the write fails with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // A handshake that stalls ends the connection.
  timeval timeout{IO_TIMEOUT_MS / 1000, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), sock) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return {nullptr, SSL_free};
  }
  return ssl;
}

}  // namespace

void ConnectionServer::use_tls(const std::string& certificate_file, const std::string& key_file) {
  tls_.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_) throw std::runtime_error("cannot make a TLS context: " + tls_error());
  if (SSL_CTX_use_certificate_chain_file(tls_.get(), certificate_file.c_str()) != 1) {
    throw std::runtime_error("cannot use the certificate " + certificate_file + ": " + tls_error());
  }
  if (SSL_CTX_use_PrivateKey_file(tls_.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tls_.get()) != 1) {
    throw std::runtime_error("cannot use the private key " + key_file + ": " + tls_error());
  }
}

ConnectionServer::ConnectionServer(int idle_timeout_s)
    : idle_timeout_ms_(idle_timeout_s > 0 ? idle_timeout_s * 1000 : -1) {
  // The library's default pool has a worker per core less one, at least 8: a 9th kept-alive
  // connection would wait for one of the first 8 to close.
  new_task_queue = [] { return new httplib::ThreadPool(MAX_CONNECTIONS); };
}

int ConnectionServer::bind(const std::string& host, int port) {
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return -1;
  // The library listens with a queue of 5; clients beyond it wait for a SYN retry (a second).
  // Listening again only lengthens the queue.
  if (::listen(svr_sock_, MAX_CONNECTIONS) != 0) return -1;
  return bound;
}

void ConnectionServer::close_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  for (auto sock : open_) ::shutdown(sock, SHUT_RDWR);
}

void ConnectionServer::drop_current_connection() {
  if (current_socket >= 0) ::shutdown(current_socket, SHUT_RDWR);
}

void ConnectionServer::close_after_response() { closing_after_response = true; }

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  // Counted when a worker takes the connection; a client sees a response only after this.
  ++accepted_;
  bool serve = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closing_) {
      open_.insert(sock);
      serve = true;
    }
  }
  bool ok = true;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (serve) {
    // A TLS client that does not complete the handshake (it spoke plain HTTP) gets no answer.
    if (tls_) ssl = accept_tls(tls_.get(), sock);
    if (!tls_ || ssl) {
      // Answers go out in more than one write; without this each waits for the client's delayed
      // ACK.
      int on = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      SocketStream stream(sock, ssl.get());
      current_socket = sock;
      closing_after_response = false;
      while (stream.has_buffered() || wait_for(sock, POLLIN, idle_timeout_ms_)) {
        bool closed = false;
        ok = process_request(stream, false, closed, nullptr);
        if (!ok || closed || closing_after_response) break;
      }
      current_socket = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(sock);
  }
  if (ssl) SSL_shutdown(ssl.get());
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  ++closed_;
  return ok;
}

}  // namespace morv::sandbox
