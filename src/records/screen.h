#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace morv::records {

// The little of the console that the files keeping records use: the lines a run shows on the
// way (the resume log's question, its trace, a warning it goes on after) and the run's steady
// clock, which the log's flushes follow. Handed in by the layer above (upload::ConsoleScreen).
// A failure is never shown here: it ends the run through RunAborted, which carries its message.
class Screen {
 public:
  virtual ~Screen() = default;

  // A plain line of the run's output.
  virtual void line(std::string_view text) = 0;
  // A line of a question, before its prompt.
  virtual void ask_line(std::string_view text) = 0;
  // Progress or success.
  virtual void success(std::string_view text) = 0;
  // Something went wrong and the run goes on.
  virtual void error(std::string_view text) = 0;
  // A line of the verbose trace (nothing when the run is not verbose).
  virtual void trace(std::string_view text) = 0;
  // Shows "TEXT: " until the answer is not empty and returns it. No answer (the input ended, a
  // stop request): RunAborted, its message naming `hint` (how to answer without a terminal).
  virtual std::string ask(std::string_view text, std::string_view hint) = 0;
  // Whether the run is quiet: a question answered in advance is then not shown at all.
  virtual bool quiet() const = 0;
  // The run's clock for waits and intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

}  // namespace morv::records
