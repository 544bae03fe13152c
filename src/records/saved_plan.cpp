/*
 * Stores a plan as lines of JSON and reads it back, ending the run with RunAborted(1) when either
 * fails. The first line describes the plan as a whole, and each later line is one write, in order.
 * Writing builds the full text in memory before it touches the file; reading loads the file whole,
 * then checks it line by line.
 */
#include "records/saved_plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/file_replacement.h"
#include "base/run_aborted.h"

namespace morv::records {
namespace {

using base::RunAborted;
using Json = nlohmann::ordered_json;

// A plan larger than this is no plan this tool wrote for a file it can read.
constexpr std::size_t MAX_PLAN_BYTES = std::size_t{1} << 30;

// False for a missing key as well as for a value of another type, so the string assignments in
// read_saved_plan cannot throw.
bool is_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

void write_saved_plan(const std::string& path, const SavedPlan& plan) {
  auto fail = [&](const std::error_code& error) {
    throw RunAborted(1, fmt::format("Could not write plan {}: {}.", path, error.message()));
  };
  // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so the
  // reader can split at '\n'. Invalid UTF-8 is replaced instead of making dump throw.
  std::string bytes =
      Json{{"plan", plan.id},       {"server", plan.server}, {"input", plan.input},
           {"digest", plan.digest}, {"log", plan.log},       {"options", plan.options},
           {"time", plan.time}}
          .dump(-1, ' ', true, Json::error_handler_t::replace) +
      "\n";
  for (const JournalEntry& write : plan.writes) bytes += entry_line(write) + "\n";
  base::FileReplacement file;
  // Links are resolved first so that the target is replaced and the link stays; if that fails,
  // `path` is used as given.
  if (auto error = file.start(base::resolve_links(path).value_or(path))) fail(error);
  if (auto error = file.write(bytes)) fail(error);
  if (auto error = file.commit()) fail(error);
}

SavedPlan read_saved_plan(const std::string& path) {
  auto fail = [&](const std::string& reason) {
    throw RunAborted(1, fmt::format("Could not read plan {}: {}.", path, reason));
  };
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(std::strerror(errno));
  struct stat st {};
  // Opening a folder read-only succeeds, so it is turned away here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("not a regular file");
  std::string bytes;
  if (const std::error_code error = base::read_all(fd.get(), bytes, MAX_PLAN_BYTES)) {
    fail(error.message());
  }
  if (bytes.size() > MAX_PLAN_BYTES) fail("larger than any plan");
  SavedPlan plan;
  std::size_t start = 0;
  std::size_t number = 0;
  // For "a\nb\n", `start` goes 0, 2, 4 and the loop ends with `number` at 2.
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    ++number;
    // A last line without its line break is refused even if its JSON is complete.
    if (end == std::string::npos) fail(fmt::format("line {} is cut short", number));
    // With exceptions off, bad JSON or a blank line gives a discarded value, which fails the
    // is_object() checks below.
    const Json line = Json::parse(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    start = end + 1;
    if (number == 1) {
      if (!line.is_object() || !is_text(line, "plan") || !is_text(line, "server") ||
          !is_text(line, "input") || !is_text(line, "digest") || !is_text(line, "log") ||
          !is_text(line, "time") || !line.contains("options") || !line["options"].is_object()) {
        fail("it does not begin with a plan's first line");
      }
      plan.id = line["plan"];
      plan.server = line["server"];
      plan.input = line["input"];
      plan.digest = line["digest"];
      plan.log = line["log"];
      plan.options = line["options"];
      plan.time = line["time"];
      continue;
    }
    std::optional<JournalEntry> write =
        line.is_object() ? entry_of_line(line) : std::optional<JournalEntry>();
    if (!write || write->refused) fail(fmt::format("line {} is not a write of a plan", number));
    plan.writes.push_back(std::move(*write));
  }
  if (number == 0) fail("it is empty");
  return plan;
}

}  // namespace morv::records
