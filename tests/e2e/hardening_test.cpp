// What a hostile file or a core dump could use: each guard end to end, the built binary against
// the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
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

// A configuration folder of its own: XDG_CONFIG_HOME points at it.
struct ConfigFolder {
  ConfigFolder() { ::mkdir((dir.path() + "/morv-upload").c_str(), 0700); }
  std::string config() const { return dir.path() + "/morv-upload/config.toml"; }
  std::map<std::string, std::string> env() const {
    return {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", dir.path()}, {"HOME", dir.path()}};
  }
  ScopedTempDir dir;
};

std::string nested_keys(std::size_t segments) {
  std::string keys = "a";
  for (std::size_t i = 1; i < segments; ++i) keys += ".a";
  return keys;
}

// A configuration file that is not a regular file (never waited for, never read without end),
// is too large, or nests too deep, is a usage error naming it, before anything is asked.
TEST(HostileFiles, ConfigurationFilesAreBounded) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string message;  // after "morv-upload: error: "; %s is the file
  } cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "--profile shop: %s is not a regular file; the configuration file must be one (a pipe or "
       "a device cannot be read as one)"},
      {"a link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "--profile shop: %s is not a regular file"},
      {"over 1 MiB",
       [](const std::string& path) {
         write_file(path, "[profiles.shop]\n#" + std::string(1 << 20, 'x') + "\n");
       },
       "--profile shop: %s is larger than 1 MiB, which no configuration file of this tool is"},
      {"a table header nested 50,000 deep",
       [](const std::string& path) { write_file(path, "[" + nested_keys(50000) + "]\n"); },
       "%s:1: tables nested more than 32 deep; the profiles need 3 ([profiles.NAME.columns])"},
      {"dotted keys and inline tables",
       [](const std::string& path) {
         write_file(path, "[profiles.shop]\n" + nested_keys(20) + " = " + std::string(20, '[') +
                              std::string(20, ']') + "\n");
       },
       "%s:2: tables nested more than 32 deep"},
  };
  ScratchFile csv("items.csv", "sku,name\nA1,Chair\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigFolder folder;
    c.make(folder.config());
    RunResult r = run_program(TOOL, {csv.path(), "--profile", "shop", "--token", TOKEN}, "", "",
                              folder.env());
    std::string message = c.message;
    message.replace(message.find("%s"), 2, folder.config());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("morv-upload: error: " + message, 0), 0u) << r.err;
  }
}

// A journal must be a regular file: a FIFO (or a folder) is a usage error before anything is
// asked or sent, whether --journal names it, it is the default beside the log, or --undo reads
// it.
TEST(HostileFiles, JournalsMustBeRegularFiles) {
  Upload u("sku,name\nA1,Chair\n");
  const std::string fifo = u.dir.file("changes.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((u.log + ".journal").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"--journal", u.args({"--existing", "update", "--journal", fifo}),
       "--journal " + fifo + " is not a regular file; a journal must be one"},
      {"--journal, a folder", u.args({"--existing", "update", "--journal", u.dir.path()}),
       "--journal " + u.dir.path() + " is not a regular file; a journal must be one"},
      {"the default journal", u.args({"--existing", "update"}),
       "the journal " + u.log + ".journal is not a regular file; a journal must be one"},
      {"--undo",
       {"--undo", fifo, "--server", u.service.url(), "--token", TOKEN},
       "--undo " + fifo + " is not a regular file; a journal must be one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_program(TOOL, c.args, "r\ny\n", "", {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("morv-upload: error: " + c.message + "\n", 0), 0u) << r.err;
  }
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

// The configuration file decides where the password goes: one the group or others may change
// gets a warning, as a secret file others may read does. The journal an update run writes
// decides nothing of it (an undo's does: see UndoRuns.TakeTheServiceFromTheJournal).
TEST(HostileFiles, FilesOthersMayChangeGetAWarning) {
  for (mode_t mode : {0644, 0664, 0646}) {
    SCOPED_TRACE(mode);
    Upload u("sku,name\nA1,Chair\n");
    ConfigFolder folder;
    write_file(folder.config(), "[profiles.shop]\nserver = \"" + u.service.url() + "\"\n");
    ::chmod(folder.config().c_str(), mode);
    const std::string journal = u.dir.write("changes.journal", "");
    ::chmod(journal.c_str(), mode);
    RunResult r = run_program(TOOL,
                              {u.csv, "--profile", "shop", "--token", TOKEN, "--existing", "update",
                               "--journal", journal},
                              "", "", folder.env());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto warning = [](const std::string& path, const std::string& what) {
      return "Warning: " + path + " (" + what +
             ") can be changed by other users of this machine, and it decides where the "
             "password is sent; make it yours alone: chmod go-w " +
             path + "\n";
    };
    EXPECT_EQ(r.err, mode == 0644 ? "" : warning(folder.config(), "the configuration file"));
  }
}

}  // namespace
}  // namespace morv::testing
