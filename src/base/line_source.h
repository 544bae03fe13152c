#pragma once

#include <deque>
#include <memory>
#include <string>

#include "base/interrupts.h"

namespace morv::base {

// Where prompts read their answers: one line at a time, without its line break.
class LineSource {
 public:
  enum class Result { line, end_of_input, interrupted };
  virtual ~LineSource() = default;
  virtual Result read_line(std::string& line) = 0;
  // Whether typed text is echoed by a terminal (hidden prompts switch the echo off).
  virtual bool is_terminal() const { return false; }
  // Turns the terminal's echo off until the returned guard is destroyed; no-op otherwise.
  virtual std::shared_ptr<void> hide_echo() { return nullptr; }
};

// Reads lines from a file descriptor, waiting in poll(2) on it and on the interrupts' wake
// descriptor, so a stop request ends a waiting prompt at once whenever it arrives.
class FdLineSource : public LineSource {
 public:
  FdLineSource(int fd, const Interrupts& interrupts);
  Result read_line(std::string& line) override;
  bool is_terminal() const override;
  std::shared_ptr<void> hide_echo() override;

 private:
  int fd_;
  const Interrupts& interrupts_;
  std::string buffer_;
  bool eof_ = false;
};

// Answers given in advance, one per prompt; then the end of input. Tests and benchmarks use it
// in place of a terminal.
class ScriptedLines : public LineSource {
 public:
  explicit ScriptedLines(std::deque<std::string> lines = {}) : lines_(std::move(lines)) {}
  Result read_line(std::string& line) override;

 private:
  std::deque<std::string> lines_;
};

}  // namespace morv::base
