#pragma once

namespace morv::records {

// The answer to the question about an existing resume log, given in advance or not.
enum class LogChoice { ask, continue_log, restart, stop };

}  // namespace morv::records
