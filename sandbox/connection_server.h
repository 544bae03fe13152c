#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace morv::sandbox {

// An httplib::Server that runs each connection's keep-alive loop itself, so the sandbox can
// count accepted connections exactly, close connections idle for a set time, drop the current
// connection without an answer, and close every connection at once when it stops (the library's
// own loop keeps an idle connection, and so stop(), waiting for its time-out). Each connection
// holds a worker thread for as long as it stays open. With use_tls() every connection is TLS.
class ConnectionServer : public httplib::Server {
 public:
  // Connections served at once; a further one waits, accepted, until another closes.
  static constexpr int MAX_CONNECTIONS = 128;

  // idle_timeout_s <= 0: a kept-alive connection stays open until the client closes it or stop.
  explicit ConnectionServer(int idle_timeout_s);

  // Binds to HOST:PORT (port 0: a free port chosen by the system) with a listen queue long
  // enough for MAX_CONNECTIONS clients connecting at once; the bound port, or -1.
  int bind(const std::string& host, int port);

  // Serves HTTPS: the certificate chain (PEM, the server's certificate first) and its private
  // key. Call before bind(). Throws std::runtime_error saying why a file cannot serve.
  void use_tls(const std::string& certificate_file, const std::string& key_file);

  int accepted_connections() const { return accepted_.load(); }
  // Connections this side has closed (idle, dropped, refused, or stopped), counted once closed.
  int closed_connections() const { return closed_.load(); }

  // Closes every open connection and makes the loops end; call after httplib::Server::stop()
  // and before joining the listening thread.
  void close_connections();

  // From inside a handler: closes the connection that carried the request, so no answer is
  // sent (the response write then fails and the loop ends).
  static void drop_current_connection();
  // From inside a handler: the connection is closed once this response is written (a refused
  // body may be left unread on it).
  static void close_after_response();

 private:
  bool process_and_close_socket(socket_t sock) override;

  int idle_timeout_ms_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, SSL_CTX_free};
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::set<socket_t> open_;
  bool closing_ = false;
};

}  // namespace morv::sandbox
