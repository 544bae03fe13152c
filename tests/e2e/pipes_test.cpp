// Pipes a user gives on purpose: a FIFO or a process substitution as the token file, the report
// or the failed-rows file. Each works, and a FIFO whose other end has not come yet is waited for
// with a word, never silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>

#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

const std::string THREE_ROWS = "sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n";

std::string make_fifo(ScopedTempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  return path;
}

// Everything a FIFO's writers write, read once the test opens it (after the tool said it waits).
std::string read_fifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  char block[4096];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The token from a FIFO whose writer comes after the run began: the run says what it waits for,
// then logs in with what the writer wrote. A stop request ends the wait.
TEST(Pipes, TokenFromAFifoWhoseWriterComesLater) {
  Upload u(THREE_ROWS);
  const std::string fifo = make_fifo(u.dir, "token.fifo");
  const std::string waiting =
      "Waiting for a program to write --token-file " + fifo + " (a pipe); Ctrl-C stops.\n";
  {
    Subprocess child(
        TOOL,
        {{u.csv, "--server", u.service.url(), "--token-file", fifo}, "", {{"NO_COLOR", "1"}}});
    child.close_stdin();
    ASSERT_TRUE(child.wait_for_output(waiting, std::chrono::seconds(30), true)) << child.err();
    // The tool holds the reading end: this open does not wait.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, (TOKEN + "\n").data(), TOKEN.size() + 1),
              static_cast<ssize_t>(TOKEN.size() + 1));
    ::close(writer);
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(child.err(), waiting);
    EXPECT_EQ(u.creates().size(), 3u);
  }
  Subprocess stopped(
      TOOL, {{u.csv, "--server", u.service.url(), "--token-file", fifo}, "", {{"NO_COLOR", "1"}}});
  stopped.close_stdin();
  ASSERT_TRUE(stopped.wait_for_output(waiting, std::chrono::seconds(30), true)) << stopped.err();
  stopped.send_signal(SIGINT);
  EXPECT_EQ(stopped.wait(), 130);
  EXPECT_EQ(stopped.err(), waiting + "Interrupted.\n");
}

// A report into a FIFO nobody reads yet: the run says so and goes on once a reader comes.
TEST(Pipes, ReportIntoAFifoWhoseReaderComesLater) {
  Upload u(THREE_ROWS);
  const std::string fifo = make_fifo(u.dir, "report.fifo");
  Subprocess child(TOOL, {u.args({"--report", fifo}), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  const std::string waiting =
      "Waiting for a program to read --report " + fifo + " (a pipe); Ctrl-C stops.\n";
  ASSERT_TRUE(child.wait_for_output(waiting, std::chrono::seconds(30), true)) << child.err();
  const std::string report = read_fifo(fifo);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.err(), waiting);
  EXPECT_EQ(report,
            "{\"row\":1,\"sku\":\"A1\",\"outcome\":\"created\",\"id\":1,\"status\":201,"
            "\"message\":\"\"}\n"
            "{\"row\":2,\"sku\":\"A2\",\"outcome\":\"created\",\"id\":2,\"status\":201,"
            "\"message\":\"\"}\n"
            "{\"row\":3,\"sku\":\"A3\",\"outcome\":\"created\",\"id\":3,\"status\":201,"
            "\"message\":\"\"}\n");
}

// Process substitutions, as a shell makes them: the token from <(...), the report and the failed
// rows into >(...).
TEST(Pipes, ProcessSubstitutionsInAndOut) {
  morv::sandbox::Config config;
  config.refuse_skus = {"A2"};
  Upload u(THREE_ROWS, config);
  const std::string report = u.dir.file("report.jsonl");
  const std::string failed = u.dir.file("failed.csv");
  const std::string script =
      "\"$0\" \"$1\" --server \"$2\" --keep-going --token-file <(printf '%s\\n' \"$3\") "
      "--report >(cat > \"$4\") --failed-rows >(cat > \"$5\")";
  RunResult r =
      run_program("/bin/bash", {"-c", script, TOOL, u.csv, u.service.url(), TOKEN, report, failed},
                  "", "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(u.creates().size(), 3u);
  // The substitutions' cat may still be writing when bash returns.
  ASSERT_TRUE(wait_until([&] { return read_file(failed) == "sku,name\nA2,Table\n"; })) << r.err;
  // /dev/fd/N does not end in .csv: JSON Lines.
  ASSERT_TRUE(wait_until(
      [&] { return read_file(report).find("{\"row\":3,\"sku\":\"A3\"") != std::string::npos; }));
  EXPECT_NE(read_file(report).find("{\"row\":2,\"sku\":\"A2\",\"outcome\":\"failed\""),
            std::string::npos)
      << read_file(report);
}

}  // namespace
}  // namespace morv::testing
