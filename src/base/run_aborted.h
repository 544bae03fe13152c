#pragma once

#include <exception>
#include <string>
#include <utility>

namespace morv::base {

// Ends the run with `status`, carrying what the user is to be told. Code deep down throws it
// instead of printing; only cli::run catches it and shows the message once, after destructors
// (the resume log, the terminal's echo) ran on the way out.
class RunAborted : public std::exception {
 public:
  // How the message is shown: as an error (print_error, a line each), or as plain lines on the
  // output (a stop the user chose at a question).
  enum class Channel { error, plain };

  // `message`: one or more lines separated by '\n'; empty when there is nothing (more) to say.
  explicit RunAborted(int status, std::string message = {}, Channel channel = Channel::error)
      : status_(status), message_(std::move(message)), channel_(channel) {}
  // A stop the user asked for (Ctrl-C, SIGTERM) found where nothing else is shown: ends with
  // `status` (130, 143), saying "Interrupted.".
  static RunAborted interrupted(int status) { return RunAborted(status, "Interrupted."); }

  int status() const { return status_; }
  const std::string& message() const { return message_; }
  Channel channel() const { return channel_; }
  const char* what() const noexcept override {
    return message_.empty() ? "run aborted" : message_.c_str();
  }

 private:
  int status_;
  std::string message_;
  Channel channel_;
};

}  // namespace morv::base
