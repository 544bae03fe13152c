// What a hostile file or a core dump could use: each guard end to end, the built binary against
// the sandbox.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

// The soft core file size limit in /proc/PID/limits ("Max core file size  0  unlimited bytes").
std::string core_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) == 0) {
      std::istringstream fields(line.substr(std::string("Max core file size").size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "(none)";
}

// However the secret comes, the run holding it leaves no core file: started with
// `ulimit -c unlimited`, it shows a core limit of 0 while it waits at the log's question.
TEST(CoreDumps, NoCoreLimitOnceASecretIsRead) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string answers;  // before the log's question
  } cases[] = {
      {"--token", {"--token", TOKEN}, {}, ""},
      {"MORV_TOKEN", {}, {{"MORV_TOKEN", TOKEN}}, ""},
      {"the password typed at its question", {"--user", "demo@example.com"}, {}, "demo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u("sku,name\nA1,Chair\nA2,Table\n");
    u.on_service({"A1"});
    write_file(u.log, R"({"posted_skus": ["A1"]})");
    const std::string started = u.dir.file("started-limit");
    std::vector<std::string> args = {
        "-c",           "ulimit -c unlimited && ulimit -c > \"$0\" && exec \"$@\"",
        started,        TOOL,
        u.csv,          "--server",
        u.service.url()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::map<std::string, std::string> env = c.env;
    env["NO_COLOR"] = "1";
    Subprocess child("/bin/sh", {args, "", env, {"MORV_TOKEN", "MORV_PASSWORD"}});
    child.write_stdin(c.answers);
    ASSERT_TRUE(child.wait_for_output("What would you like to do?: ", std::chrono::seconds(20)))
        << child.out() << child.err();
    EXPECT_EQ(read_file(started), "unlimited\n");
    EXPECT_EQ(core_limit(child.pid()), "0");
    child.write_stdin("x\n");
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0) << child.err();
  }
}

}  // namespace
}  // namespace morv::testing
