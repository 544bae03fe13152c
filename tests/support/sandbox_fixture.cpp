/*
 * Starts on port 0, so the real URL can be read only after start().
 */
#include "sandbox_fixture.h"

namespace morv::testing {

StartedSandbox::StartedSandbox(sandbox::Config config) : sandbox_(std::move(config)) {
  sandbox_.start("127.0.0.1", 0);
  url_ = sandbox_.url();
}

StartedSandbox::~StartedSandbox() { sandbox_.stop(); }

}  // namespace morv::testing
