#pragma once

#include <string>

#include "sandbox.h"

namespace morv::testing {

// A sandbox service started on a free loopback port for the length of a scope; stopped (every
// connection closed, threads joined) when it goes out of scope.
class StartedSandbox {
 public:
  explicit StartedSandbox(sandbox::Config config = {});
  ~StartedSandbox();
  StartedSandbox(const StartedSandbox&) = delete;
  StartedSandbox& operator=(const StartedSandbox&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT"
  sandbox::Sandbox& sandbox() { return sandbox_; }

 private:
  sandbox::Sandbox sandbox_;
  std::string url_;
};

}  // namespace morv::testing
