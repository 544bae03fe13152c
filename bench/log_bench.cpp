// Resume log costs: bytes written while recording many SKUs (must stay linear: within 2x the
// final file size), and the time and memory to load and rewrite a very large log.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "records/log_decision.h"
#include "records/resume_log.h"
#include "upload/console_screen.h"

namespace {

namespace fs = std::filesystem;
using morv::records::ResumeLog;
using nlohmann::ordered_json;

using Answers = morv::base::ScriptedLines;

// A scratch folder removed at the end.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "morv-log-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

// Bytes this process handed to write-like system calls so far (the kernel's own count).
std::uint64_t kernel_write_chars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Resident memory now ("VmRSS") or at its peak ("VmHWM"), in bytes.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    std::uint64_t kib = 0;
    if (key == field + ":" && status >> kib) return kib * 1024;
  }
  return 0;
}

// Hands freed memory back to the system and restarts the peak count, so that what follows is
// measured from here.
void reset_memory_marks() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A console whose output nobody reads and which is never asked anything.
struct QuietConsole {
  std::ostringstream out, err;
  Answers none;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console{out, err, none, false, false, interrupts};
  morv::upload::ConsoleScreen screen{console};
};

const std::string SERVER_URL = "http://127.0.0.1:8000";

std::string sku_for(std::int64_t i) { return fmt::format("SKU-{:07}", i); }

void BM_RecordSkus(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  ScratchDir dir;
  const std::string log = (dir.path / "products.csv.log").string();
  QuietConsole quiet;
  std::uint64_t written = 0, kernel = 0, size = 0;
  for (auto _ : state) {
    const std::uint64_t kernel_before = kernel_write_chars();
    ResumeLog resume(log, morv::records::fresh_log(), SERVER_URL, quiet.screen);
    for (std::int64_t i = 0; i < count; ++i) resume.record(sku_for(i));
    resume.close();
    kernel = kernel_write_chars() - kernel_before;
    written = resume.bytes_written();
    size = fs::file_size(log);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["file_bytes"] = static_cast<double>(size);
  state.counters["written_bytes"] = static_cast<double>(written);
  state.counters["kernel_wchar"] = static_cast<double>(kernel);
  state.counters["written_per_file_byte"] =
      static_cast<double>(written) / static_cast<double>(size);
}
BENCHMARK(BM_RecordSkus)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The protocol's three writes a product (begin, created with an id, settle), as the upload
// makes them. Arg 1: the log flushes to disk at most once a second (as shipped); arg 0: a clock
// that moves a second a call, so every write is followed by fdatasync (the cost that the
// once-a-second rule avoids).
void BM_ProductSteps(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const bool as_shipped = state.range(1) != 0;
  ScratchDir dir;
  const std::string log = (dir.path / "products.csv.log").string();
  QuietConsole quiet;
  morv::base::Console& console = quiet.console;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    auto tick = std::chrono::steady_clock::time_point{};
    console.set_steady_clock([&tick, as_shipped] {
      if (!as_shipped) tick += std::chrono::seconds(1);
      return as_shipped ? std::chrono::steady_clock::now() : tick;
    });
    ResumeLog resume(log, morv::records::fresh_log(), SERVER_URL, quiet.screen);
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string sku = sku_for(i);
      resume.begin(sku);
      resume.created(sku, morv::service::ProductId::number(std::to_string(i + 1)));
      resume.settle(sku);
    }
    resume.close();
    syncs = resume.syncs();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["fdatasync_calls"] = static_cast<double>(syncs);
}
BENCHMARK(BM_ProductSteps)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// The protocol's steps with `jobs` products in flight, as --jobs keeps them: each product
// begins while the others wait, is created with an id, and settles; the "unfinished" member
// holds about `jobs` entries throughout. Bytes written a product, against the tail's size.
void BM_ProductStepsInFlight(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::int64_t jobs = state.range(1);
  ScratchDir dir;
  const std::string log = (dir.path / "products.csv.log").string();
  QuietConsole quiet;
  std::uint64_t written = 0;
  for (auto _ : state) {
    ResumeLog resume(log, morv::records::fresh_log(), SERVER_URL, quiet.screen);
    const std::uint64_t first = resume.bytes_written();
    for (std::int64_t i = 0; i < jobs; ++i) resume.begin(sku_for(i));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string sku = sku_for(i);
      resume.created(sku, morv::service::ProductId::number(std::to_string(i + 1)));
      resume.settle(sku);
      resume.begin(sku_for(i + jobs));
    }
    resume.close();
    written = resume.bytes_written() - first;
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["bytes_a_product"] = static_cast<double>(written) / static_cast<double>(count);
}
BENCHMARK(BM_ProductStepsInFlight)
    ->Args({100000, 1})
    ->Args({100000, 64})
    ->Unit(benchmark::kMillisecond);

// Loading a log of `count` entries in the writer's layout (answer "r"), then opening it for
// the upload, which finds nothing to rewrite.
void BM_LoadAndContinue(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  ScratchDir dir;
  const std::string log = (dir.path / "big.log").string();
  {
    // Written as text, not through a document, so the heap is not already grown when the
    // measurement starts.
    std::ofstream file(log, std::ios::binary);
    file << "{\"posted_skus\": [";
    for (std::int64_t i = 0; i < count; ++i) file << (i ? ", \"" : "\"") << sku_for(i) << '"';
    file << "]}";
  }
  const double file_size = static_cast<double>(fs::file_size(log));
  double held = 0, peak = 0;
  std::uint64_t written = 0;
  for (auto _ : state) {
    std::ostringstream out, err;
    Answers answers({"r"});
    morv::base::ManualInterrupts interrupts;
    morv::base::Console console(out, err, answers, false, false, interrupts);
    morv::upload::ConsoleScreen screen(console);
    reset_memory_marks();
    const double before = static_cast<double>(status_bytes("VmRSS"));
    morv::records::LogContents doc = morv::records::load_and_decide(log, screen);
    // The largest over the passes: in later ones the allocator keeps freed buffers resident.
    held = std::max(held, static_cast<double>(status_bytes("VmRSS")) - before);
    peak = std::max(peak, static_cast<double>(status_bytes("VmHWM")) - before);
    ResumeLog resume(log, std::move(doc), SERVER_URL, screen);
    written = resume.bytes_written();
  }
  state.counters["file_bytes"] = file_size;
  state.counters["held_bytes"] = held;
  state.counters["load_peak_bytes"] = peak;
  state.counters["peak_per_file_byte"] = peak / file_size;
  state.counters["rewritten_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_LoadAndContinue)
    ->Arg(1000000)
    ->Arg(5000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
