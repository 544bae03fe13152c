#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

#include "base/fd.h"
#include "base/interrupts.h"

namespace morv::base {

// A file a user may give as a pipe on purpose (--report >(jq .), --token-file <(pass show x), a
// FIFO made with mkfifo) is opened and read without ever blocking silently: while the program at
// the other end has not come, the run says what it waits for, and a stop request ends the wait.

class Console;

// How long a read waits for a pipe's first byte before it says that it waits.
inline constexpr std::chrono::milliseconds PEER_NOTICE_AFTER{1000};

// How such a wait goes: `interrupts` (when given) ends it, and `waiting` (when given) is called
// once as it begins, to tell the user; a read calls it after `notice_after` without a byte.
struct PeerWait {
  const Interrupts* interrupts = nullptr;
  std::function<void()> waiting;
  std::chrono::milliseconds notice_after = PEER_NOTICE_AFTER;
};

// The wait for a program to read the output `name` ("--report r.fifo"): told on `console` as an
// error line ("Waiting for a program to read NAME (a pipe); Ctrl-C stops."), ended by
// `interrupts`. Both must outlive the wait.
PeerWait reader_wait(Console& console, const Interrupts& interrupts, std::string name);

// Opens `path` for writing: open(2) with O_WRONLY | `flags` (O_CREAT, O_TRUNC, ...) and `mode`.
// A FIFO that no program reads yet, which open(2) would wait for without a word, is tried again
// every 100 ms after `wait.waiting()` until a reader comes. The descriptor blocks again once it
// is open. The system's error otherwise; ECANCELED when a stop request ended the wait.
[[nodiscard]] std::error_code open_for_writing(const std::string& path, int flags, mode_t mode,
                                               const PeerWait& wait, Fd& out);

// Opens `path` for reading without waiting for a FIFO's writer (O_NONBLOCK; read_all_waiting
// waits for it). The system's error otherwise.
[[nodiscard]] std::error_code open_for_reading(const std::string& path, Fd& out);

// What `fd` holds, as read_all reads it (up to a little more than `limit` bytes). A pipe or a
// FIFO is waited for with its stop requests beside it (poll), and `wait.waiting()` is called
// when its first byte has not come within `wait.notice_after`; its end is the writers' closing
// it.
// ECANCELED when a stop request ended the wait.
[[nodiscard]] std::error_code read_all_waiting(int fd, std::string& out, std::size_t limit,
                                               const PeerWait& wait);

}  // namespace morv::base
