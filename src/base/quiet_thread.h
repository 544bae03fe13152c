#pragma once

#include <functional>
#include <thread>

namespace morv::base {

// A thread that runs `work` with every signal blocked, so that SIGINT and SIGTERM always reach
// the main thread and interrupt its waits, never a helper's. The caller's own signal mask is as
// it was on return. The errors of std::thread's constructor are thrown as they are.
std::thread quiet_thread(std::function<void()> work);

}  // namespace morv::base
