// The built binary killed (SIGKILL) at moments chosen by events, then run again with "r" until
// a run completes: afterwards the service holds every product exactly once, each with its
// extra content, and the resume log records exactly those SKUs with nothing left unfinished.
//
// The kill points come from a seed printed by each test; MORV_KILL_SEED=N replays the same
// choices (the timing of each run still varies), MORV_KILL_TRIALS=N runs more trials.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_replacement.h"
#include "sandbox_fixture.h"
#include "scratch.h"
#include "subprocess.h"
#include "tool.h"

namespace morv::testing {
namespace {

using nlohmann::json;

const std::string TOKEN = "demo-token-0123456789";
constexpr int PRODUCTS = 200;

std::string sku_of(int i) { return "S" + std::to_string(i); }

// `count` rows of "S<i>,Item <i>,x<i>" under "sku,name,kiv:custom".
std::string products_csv(int count) {
  std::string csv = "sku,name,kiv:custom\n";
  for (int i = 0; i < count; ++i) {
    csv += sku_of(i) + ",Item " + std::to_string(i) + ",x" + std::to_string(i) + "\n";
  }
  return csv;
}

std::uint64_t kill_seed() {
  if (const char* text = std::getenv("MORV_KILL_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

int kill_trials(int fallback) {
  const char* text = std::getenv("MORV_KILL_TRIALS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Whether the child has ended, without reaping it (Subprocess::wait does that).
bool has_ended(const Subprocess& run) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == run.pid();
}

// Waits until the sandbox has received `count` requests (true) or the run has ended (false).
bool wait_for_requests(const sandbox::Sandbox& service, std::size_t count, const Subprocess& run) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (service.requests().size() < count) {
    if (has_ended(run) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Products that have their extra content on the service.
int finished_products(const sandbox::Sandbox& service) {
  int finished = 0;
  for (const auto& product : service.products()) finished += product["kiv_data"].is_null() ? 0 : 1;
  return finished;
}

std::vector<std::string> tool_args(const std::string& csv, const std::string& url) {
  return {csv, "--token", TOKEN, "--server", url};
}

// The service holds `skus` exactly once each, each with its extra content, and nothing else.
void expect_every_product_once(const sandbox::Sandbox& service, int count) {
  std::map<std::string, int> seen;
  for (const auto& product : service.products()) {
    const std::string sku = product["sku"].get<std::string>();
    ++seen[sku];
    const std::string number = sku.substr(1);
    EXPECT_EQ(product["name"], "Item " + number) << sku;
    EXPECT_EQ(product["kiv_data"], json({{"custom", "x" + number}})) << sku;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(seen[sku_of(i)], 1) << sku_of(i);
}

// The log records `expected` (each once, nothing else) and nothing is left unfinished.
void expect_log_records(const std::string& path, const std::vector<std::string>& expected) {
  const std::string bytes = read_file(path);
  const json log = json::parse(bytes, nullptr, false);
  ASSERT_FALSE(log.is_discarded()) << bytes.substr(0, 400);
  EXPECT_FALSE(log.contains("unfinished")) << log["unfinished"].dump();
  ASSERT_TRUE(log.contains("posted_skus"));
  std::map<std::string, int> recorded;
  for (const auto& sku : log["posted_skus"]) ++recorded[sku.get<std::string>()];
  EXPECT_EQ(recorded.size(), expected.size());
  for (const std::string& sku : expected) EXPECT_EQ(recorded[sku], 1) << sku;
}

// One run of the tool: "r" answers the log question; when `kill` and the service receives
// `kill_after` more requests before the run ends, SIGKILL ends it. `history` gains its line.
struct KilledRun {
  int status = 0;
  bool killed = false;
  std::string out;
  std::string err;
};
KilledRun run_and_kill(const sandbox::Sandbox& service, const std::vector<std::string>& args,
                       bool kill, std::size_t kill_after, int run_number, std::string& history) {
  const std::size_t before = service.requests().size();
  Subprocess run(TOOL, {args, "", {{"NO_COLOR", "1"}}});
  run.write_stdin("r\n");
  run.close_stdin();
  KilledRun result;
  if (kill && wait_for_requests(service, before + kill_after, run)) {
    run.send_signal(SIGKILL);
    result.killed = true;
  }
  result.status = run.wait(std::chrono::minutes(2));
  history += " run " + std::to_string(run_number) +
             (result.killed ? ": killed after " + std::to_string(kill_after) + " requests" : "") +
             ", status " + std::to_string(result.status) + ";";
  result.out = run.out();
  result.err = run.err();
  return result;
}

std::vector<std::string> product_skus(int count) {
  std::vector<std::string> skus;
  for (int i = 0; i < count; ++i) skus.push_back(sku_of(i));
  return skus;
}

// Stops the sandbox and starts it again on the port it had, its products kept.
void restart_on_its_port(StartedSandbox& started) {
  const int port = std::stoi(started.url().substr(started.url().rfind(':') + 1));
  started.sandbox().stop();
  ASSERT_EQ(started.sandbox().start("127.0.0.1", port), port);
}

// How a trial's service and runs behave.
struct Variant {
  const char* name;
  int products;
  const char* jobs;
  int lost_answers;       // creates carried out whose answer is lost (the connection closed)
  int create_latency_ms;  // a create is committed this long after it arrives (a slow service)
  // Between runs the sandbox is stopped and started again (on the same port, products kept: the
  // log names the service its unfinished products belong to by its address): every request a
  // killed run got to the service is then handled, as a real service would have long done
  // before anybody ran the tool again. Without it the next run starts while the service still
  // carries out what the killed one sent.
  bool restart_between_runs;
};

// One trial: an upload killed `kills` times after a number of requests drawn from `rng`, then
// run again until a run completes. A run that a lost answer ends (status 1) is run again too.
void kill_trial(std::mt19937_64& rng, int kills, const Variant& variant, std::string& history) {
  ScopedTempDir dir;
  sandbox::Config config;
  config.latency_ms = 5 + static_cast<int>(rng() % 6);
  config.create_latency_ms = variant.create_latency_ms;
  for (int i = 0; i < variant.lost_answers; ++i) {
    config.lose_create_answer.push_back(1 + static_cast<long>(rng() % variant.products));
  }
  StartedSandbox started(config);
  sandbox::Sandbox& service = started.sandbox();
  const std::string csv = dir.write("items.csv", products_csv(variant.products));
  const std::string log = csv + ".log";
  history += std::string(variant.name) + ", latency " + std::to_string(config.latency_ms) + " ms";
  for (long lost : config.lose_create_answer)
    history += ", answer " + std::to_string(lost) + " lost";
  history += ";";

  int stops = 0;
  for (int run_number = 0;; ++run_number) {
    ASSERT_LT(run_number, kills + variant.lost_answers + 3) << "no run completed";
    const bool kill_this_run = run_number < kills;
    // About the requests still to come: a login, a create and an extra content per product.
    const std::size_t remaining =
        1 + 2 * static_cast<std::size_t>(variant.products - finished_products(service));
    const std::size_t kill_after = 1 + static_cast<std::size_t>(rng() % remaining);

    std::vector<std::string> args = tool_args(csv, service.url());
    args.insert(args.end(), {"--jobs", variant.jobs});
    const KilledRun run =
        run_and_kill(service, args, kill_this_run, kill_after, run_number, history);
    if (run.status == 0) break;
    if (!run.killed || run.status != 128 + SIGKILL) {
      // Only a lost answer may end a run that was not killed.
      ASSERT_EQ(run.status, 1) << "out:\n" << run.out << "\nerr:\n" << run.err;
      ASSERT_NE(run.err.find("the connection closed before the answer came"), std::string::npos)
          << run.err;
      ASSERT_LE(++stops, variant.lost_answers) << run.err;
      continue;
    }
    if (variant.restart_between_runs) restart_on_its_port(started);
  }
  expect_every_product_once(service, variant.products);
  expect_log_records(log, product_skus(variant.products));
}

void run_kill_trials(const Variant& variant, int fallback_trials) {
  const std::uint64_t seed = kill_seed();
  std::printf("kill test seed %llu (replay with MORV_KILL_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int trials = kill_trials(fallback_trials);
  for (int trial = 0; trial < trials; ++trial) {
    std::string history;
    kill_trial(rng, 3, variant, history);
    std::printf("trial %d: %s\n", trial, history.c_str());
    std::fflush(stdout);
    ASSERT_FALSE(::testing::Test::HasFailure())
        << "seed " << seed << ", trial " << trial << ": " << history;
  }
}

TEST(KillTest, UploadKilledAtRandomRequestsFinishesEveryProductOnce) {
  run_kill_trials({"one job", PRODUCTS, "1", 0, 0, true}, 2);
}

// Sixteen products in flight, and the service carries out two creates whose answers are lost.
TEST(KillTest, SixteenJobsWithLostAnswersFinishEveryProductOnce) {
  run_kill_trials({"16 jobs, lost answers", PRODUCTS, "16", 2, 0, true}, 2);
}

// Sixteen products in flight against a service that commits a create a second after it
// arrives: a killed run's creates land while the next run already looks for them.
TEST(KillTest, SixteenJobsAgainstASlowServiceFinishEveryProductOnce) {
  run_kill_trials({"16 jobs, slow creates", 48, "16", 0, 1000, false}, 2);
}

// How an update trial's runs are killed.
enum class UpdateTrial {
  rerun_then_undo_all,  // the update run killed up to three times, run again until it completes;
                        // then --undo --all (each run, latest first)
  undo_killed_twice,    // the update run completes; its undo is killed twice, then run to its end
  killed_then_undone,   // the update run is killed once, and undone without being run again
};

// The service holds the trials' file as an update run leaves it: 60 products, each once, with
// the file's price and extra content.
void expect_service_holds_the_file(const sandbox::Sandbox& service) {
  std::map<std::string, int> seen;
  for (const auto& product : service.products()) {
    const std::string sku = product["sku"].get<std::string>();
    ++seen[sku];
    const int i = std::stoi(sku.substr(1));
    EXPECT_EQ(product["price"], std::to_string(i + 100)) << sku;
    EXPECT_EQ(product["kiv_data"], json({{"custom", "new" + std::to_string(i)}})) << sku;
  }
  EXPECT_EQ(seen.size(), 60u);
  for (const auto& [sku, count] : seen) EXPECT_EQ(count, 1) << sku;
}

// An update trial: 40 products the service has (their prices and extra content change) and 20
// it lacks (created), at --jobs `jobs`, killed at request counts drawn from `rng` as `mode`
// says. Where the update run completes, the service then holds exactly what the file says; at
// the end of the undo every product is back as it was before the update (extra content that was
// null comes back as {}), the created ones are gone and the resume log records nothing.
void update_kill_trial(std::mt19937_64& rng, UpdateTrial mode, const char* jobs,
                       std::string& history) {
  ScopedTempDir dir;
  sandbox::Config config;
  config.latency_ms = 5 + static_cast<int>(rng() % 6);
  StartedSandbox started(config);
  sandbox::Sandbox& service = started.sandbox();
  std::string csv_text = "sku,name,price,kiv:custom\n";
  std::map<std::string, json> original;
  for (int i = 0; i < 60; ++i) {
    const std::string sku = sku_of(i);
    if (i < 40) {
      nlohmann::ordered_json product = {
          {"sku", sku}, {"name", "Item " + std::to_string(i)}, {"price", std::to_string(i)}};
      if (i % 2 == 0) product["kiv_data"] = {{"custom", "old"}};
      service.seed_product(product);
    }
    csv_text += sku + ",Item " + std::to_string(i) + "," + std::to_string(i + 100) + ",new" +
                std::to_string(i) + "\n";
  }
  for (const auto& product : service.products()) original[product["sku"]] = product;
  const std::string csv = dir.write("items.csv", csv_text);
  const std::string log = csv + ".log";
  history += std::string("update run --jobs ") + jobs + ", latency " +
             std::to_string(config.latency_ms) + " ms;";

  const int update_kills = mode == UpdateTrial::rerun_then_undo_all  ? 3
                           : mode == UpdateTrial::killed_then_undone ? 1
                                                                     : 0;
  bool completed = false;
  for (int run_number = 0; !completed; ++run_number) {
    ASSERT_LT(run_number, update_kills + 3) << "no run completed";
    const bool kill_this_run = run_number < update_kills;
    const std::size_t kill_after = 1 + static_cast<std::size_t>(rng() % 150);
    std::vector<std::string> args = tool_args(csv, service.url());
    args.insert(args.end(), {"--existing", "update", "--jobs", jobs});
    const KilledRun run =
        run_and_kill(service, args, kill_this_run, kill_after, run_number, history);
    completed = run.status == 0;
    if (!completed) {
      ASSERT_TRUE(run.killed && run.status == 128 + SIGKILL) << run.status << "\n" << run.err;
      restart_on_its_port(started);
    }
    if (mode == UpdateTrial::killed_then_undone) break;
  }
  if (completed) {
    expect_service_holds_the_file(service);
  }

  std::vector<std::string> undo = {"--undo", log + ".journal", "--server", service.url(), "--token",
                                   TOKEN,    "--yes",          "--jobs",   jobs};
  if (mode == UpdateTrial::rerun_then_undo_all) undo.push_back("--all");
  const int undo_kills = mode == UpdateTrial::undo_killed_twice ? 2 : 0;
  // Killed before its first change, a run leaves no journal: nothing was written to undo.
  const bool journaled = file_exists(log + ".journal");
  if (!journaled) history += " no journal;";
  for (int run_number = 0; journaled; ++run_number) {
    ASSERT_LT(run_number, undo_kills + 2) << "no undo completed";
    const bool kill_this_run = run_number < undo_kills;
    const std::size_t kill_after = 1 + static_cast<std::size_t>(rng() % 100);
    history += " undo:";
    const KilledRun run =
        run_and_kill(service, undo, kill_this_run, kill_after, run_number, history);
    if (run.status == 0) break;
    ASSERT_TRUE(run.killed && run.status == 128 + SIGKILL) << run.status << "\n"
                                                           << run.out << run.err;
    restart_on_its_port(started);
  }
  std::map<std::string, json> now;
  for (const auto& product : service.products()) now[product["sku"]] = product;
  EXPECT_EQ(now.size(), 40u) << "the created products are deleted";
  for (const auto& [sku, product] : original) {
    json expected = product;
    // Extra content that was null comes back as {}, unless the run never wrote it.
    if (expected["kiv_data"].is_null() && !now[sku]["kiv_data"].is_null()) {
      expected["kiv_data"] = json::object();
    }
    EXPECT_EQ(now[sku], expected) << sku;
  }
  if (file_exists(log)) {
    EXPECT_EQ(json::parse(read_file(log))["posted_skus"], json::array());
  }
}

// Trials of `mode` at --jobs 1, 16 and 64.
void run_update_kill_trials(UpdateTrial mode, int fallback_trials) {
  const std::uint64_t seed = kill_seed();
  std::printf("kill test seed %llu (replay with MORV_KILL_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int trials = kill_trials(fallback_trials);
  for (const char* jobs : {"1", "16", "64"}) {
    for (int trial = 0; trial < trials; ++trial) {
      std::string history;
      update_kill_trial(rng, mode, jobs, history);
      std::printf("trial %d: %s\n", trial, history.c_str());
      std::fflush(stdout);
      ASSERT_FALSE(::testing::Test::HasFailure())
          << "seed " << seed << ", trial " << trial << ": " << history;
    }
  }
}

TEST(KillTest, UpdateRunKilledAtRandomRequestsThenUndone) {
  run_update_kill_trials(UpdateTrial::rerun_then_undo_all, 1);
}

// An undo stopped half way, twice, by a kill: a restore's second request lost, a deletion
// carried out but not yet told to the log; the undo run once more finishes it.
TEST(KillTest, UndoKilledTwiceThenRunToItsEnd) {
  run_update_kill_trials(UpdateTrial::undo_killed_twice, 1);
}

// An update run killed in the middle: its creates in flight (journaled without their ids), its
// updates half done; the undo finds the created products by their SKUs and puts the rest back.
TEST(KillTest, UpdateRunKilledThenUndoneWithoutRunningItAgain) {
  run_update_kill_trials(UpdateTrial::killed_then_undone, 1);
}

// A saved plan applied, killed at a request count drawn from `rng`, then applied again until an
// apply completes, at --jobs `jobs`: the service then holds exactly what the plan says (40
// products changed, 20 created, each once with its extra content), and the plan's resume log
// records the created ones with nothing left unfinished.
void apply_kill_trial(std::mt19937_64& rng, const char* jobs, std::string& history) {
  ScopedTempDir dir;
  sandbox::Config config;
  config.latency_ms = 5 + static_cast<int>(rng() % 6);
  StartedSandbox started(config);
  sandbox::Sandbox& service = started.sandbox();
  std::string csv_text = "sku,name,price,kiv:custom\n";
  for (int i = 0; i < 60; ++i) {
    const std::string sku = sku_of(i);
    if (i < 40) {
      service.seed_product({{"sku", sku},
                            {"name", "Item " + std::to_string(i)},
                            {"price", std::to_string(i)},
                            {"kiv_data", {{"custom", "old"}}}});
    }
    csv_text += sku + ",Item " + std::to_string(i) + "," + std::to_string(i + 100) + ",new" +
                std::to_string(i) + "\n";
  }
  const std::string csv = dir.write("items.csv", csv_text);
  const std::string plan = dir.file("items.plan");
  std::vector<std::string> planning = tool_args(csv, service.url());
  planning.insert(planning.end(), {"--existing", "update", "--plan", "--save-plan", plan});
  RunResult planned = run_program(TOOL, planning, "", "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(planned.status, 0) << planned.err;
  history += std::string("apply --jobs ") + jobs + ", latency " +
             std::to_string(config.latency_ms) + " ms;";

  const std::vector<std::string> args = {"--apply", plan,     "--token", TOKEN,
                                         "--yes",   "--jobs", jobs};
  for (int run_number = 0;; ++run_number) {
    ASSERT_LT(run_number, 4) << "no apply completed";
    const bool kill_this_run = run_number == 0;
    const std::size_t kill_after = 1 + static_cast<std::size_t>(rng() % 150);
    const KilledRun run =
        run_and_kill(service, args, kill_this_run, kill_after, run_number, history);
    if (run.status == 0) break;
    ASSERT_TRUE(run.killed && run.status == 128 + SIGKILL) << run.status << "\n"
                                                           << run.out << run.err;
    restart_on_its_port(started);
  }
  expect_service_holds_the_file(service);
  std::vector<std::string> created;
  for (int i = 40; i < 60; ++i) created.push_back(sku_of(i));
  expect_log_records(csv + ".log", created);
}

TEST(KillTest, ApplyKilledAtRandomRequestsThenAppliedAgain) {
  const std::uint64_t seed = kill_seed();
  std::printf("kill test seed %llu (replay with MORV_KILL_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int trials = kill_trials(1);
  for (const char* jobs : {"1", "16", "64"}) {
    for (int trial = 0; trial < trials; ++trial) {
      std::string history;
      apply_kill_trial(rng, jobs, history);
      std::printf("trial %d: %s\n", trial, history.c_str());
      std::fflush(stdout);
      ASSERT_FALSE(HasFailure()) << "seed " << seed << ", trial " << trial << ": " << history;
    }
  }
}

// The one full rewrite at the start of an upload, killed inside: before the new file takes
// the log's name, and as it does. The path still holds the whole old document, and a run
// continuing it afterwards completes.
TEST(KillTest, KillDuringTheRewriteOfALargeLogKeepsTheOldDocument) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  // Written without spaces, so the rewritten document differs from it in every byte after the
  // first few: any part of the new one at the path would show.
  std::string old_log = "{\"posted_skus\":[";
  std::vector<std::string> old_skus;
  for (int i = 0; i < 200'000; ++i) {
    old_skus.push_back("Z" + std::to_string(i));
    old_log += (i == 0 ? "\"" : ",\"") + old_skus.back() + "\"";
  }
  old_log += "]}";

  ScopedTempDir dir;
  sandbox::Config config;
  config.latency_ms = 5;
  StartedSandbox started(config);
  sandbox::Sandbox& service = started.sandbox();
  const std::string csv = dir.write("items.csv", products_csv(PRODUCTS));
  const std::string log = dir.write("items.csv.log", old_log);

  for (const char* call : {"fsync", "rename"}) {
    SCOPED_TRACE(call);
    std::vector<std::string> args = {
        "-f", "-o", "/dev/null", "-e", std::string("inject=") + call + ":signal=KILL", TOOL};
    for (const std::string& a : tool_args(csv, service.url())) args.push_back(a);
    // LeakSanitizer cannot work under ptrace; the tool is killed before it would run anyway.
    RunResult r = run_program(STRACE, args, "r\n", "",
                              {{"NO_COLOR", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_NE(r.out.find("200000 rows already processed"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(log) == old_log)
        << "the log changed: " << read_file(log).size() << " bytes";
    EXPECT_EQ(service.products().size(), 0u);
  }
  // A kill leaves its temporary beside the log; the next run, which locks the log, removes it,
  // so the second kill's alone is there.
  const auto temporaries = [&] {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      found += base::is_temporary_name(entry.path().filename().string(), "items.csv.log");
    }
    return found;
  };
  EXPECT_EQ(temporaries(), 1u);

  // The next run, holding the log's lock, removes it: nobody holds it any more.
  RunResult r = run_program(TOOL, tool_args(csv, service.url()), "r\n", "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(temporaries(), 0u);
  expect_every_product_once(service, PRODUCTS);
  std::vector<std::string> all = old_skus;
  for (const std::string& sku : product_skus(PRODUCTS)) all.push_back(sku);
  expect_log_records(log, all);
}

}  // namespace
}  // namespace morv::testing
