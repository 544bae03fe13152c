#include "upload/upload_run.h"

#include <fmt/format.h>

#include "base/progress.h"
#include "base/run_aborted.h"
#include "base/secret.h"
#include "csv_input/row.h"
#include "upload/log_decision.h"
#include "upload/resume_log.h"
#include "upload/upload_loop.h"

namespace morv::upload {

using base::Console;
using base::RunAborted;

namespace {

void login_or_uat(const UploadJob& job) {
  const Credentials& given = job.credentials;
  if (given.token && !given.token->empty()) {
    job.console.vlog("Logging in with token " + base::Secret(*given.token).hint());
    job.server.uat_login(*given.token);
  } else {
    job.console.vlog("Logging in with credentials " + given.user.value_or(""));
    job.server.login(given.user.value_or(""), given.password.value_or(""));
  }
}

std::unordered_set<std::string> keys_of(const nlohmann::ordered_json& log_data,
                                        const char* member) {
  std::unordered_set<std::string> keys;
  auto found = log_data.find(member);
  if (found == log_data.end()) return keys;
  if (found->is_array()) {
    keys.reserve(found->size());
    for (const auto& sku : *found) keys.insert(sku.get<std::string>());
  } else {
    for (auto it = found->begin(); it != found->end(); ++it) keys.insert(it.key());
  }
  return keys;
}

std::string sku_of(const csv_input::Row& row) {
  auto sku = row.value("sku");
  return sku ? std::string(*sku) : std::string();
}

[[noreturn]] void stop_for_signal(Console& console, const UploadCounts& counts, std::size_t total,
                                  int status) {
  console.print_error(fmt::format(
      "Interrupted: {} products created, {} skipped, {} not sent. The resume log holds every "
      "product created; run again and answer r to continue.",
      counts.created, counts.skipped, total - counts.created - counts.skipped));
  throw RunAborted(status);
}

// What the loop ended with, when it was not the whole upload: reported, and the run ends.
void end_if_stopped(const UploadLoop& loop, const UploadJob& job, std::size_t total) {
  if (loop.failure()) {
    job.console.print_error(*loop.failure());
    throw RunAborted(1);
  }
  if (loop.interrupted()) {
    stop_for_signal(job.console, loop.counts(), total, job.interrupts.exit_status());
  }
}

}  // namespace

Gathered gather(csv_input::CsvReader& reader, const std::unordered_set<std::string>& posted_keys,
                const std::unordered_set<std::string>& unfinished,
                const base::Interrupts& interrupts) {
  Gathered gathered;
  reader.restart();
  csv_input::Record record;
  csv_input::Row row;
  const bool filter = !posted_keys.empty() || !unfinished.empty();
  for (std::size_t index = 0; reader.next(record); ++index) {
    if (index % 1024 == 0 && interrupts.requested()) {
      throw RunAborted::interrupted(interrupts.exit_status());
    }
    bool post = true;
    if (filter) {
      row.assign(reader, record);
      const std::string sku = sku_of(row);
      post = posted_keys.count(sku) == 0;
      const bool wanted = unfinished.count(sku) != 0;
      if (!post && !wanted) continue;
      if (wanted) gathered.unfinished_of.emplace(sku, gathered.rows.size());
    }
    if (post) gathered.to_post.push_back(gathered.rows.size());
    gathered.rows.add(record);
  }
  return gathered;
}

void process(const UploadJob& job) {
  Console& console = job.console;
  console.vlog("Starting to process CSV for uploading");
  // A folder or a device at the log's path is refused before anything is sent.
  check_log_path(job.logfile, console);

  login_or_uat(job);

  nlohmann::ordered_json log_data = load_and_decide(job.logfile, console);
  ResumeLog log(job.logfile, std::move(log_data), console);

  Gathered gathered;
  try {
    gathered = gather(job.reader, keys_of(log.data(), POSTED_SKUS), keys_of(log.data(), UNFINISHED),
                      job.interrupts);
  } catch (const csv_input::ReadFault& fault) {
    console.print_error(fault.what());
    throw RunAborted(1);
  }

  UploadLoop loop(job.server, log, console, job.interrupts, job.reader.header(), job.plan,
                  job.file.path());
  const auto claimed = loop.recover(gathered.rows, gathered.unfinished_of);
  std::vector<std::size_t> order;
  if (claimed.empty()) {
    order = std::move(gathered.to_post);
  } else {
    csv_input::Record record;
    csv_input::Row row;
    for (std::size_t index : gathered.to_post) {
      gathered.rows.get(index, record);
      row.assign(job.reader.header(), record);
      if (claimed.count(sku_of(row)) == 0) order.push_back(index);
    }
  }
  end_if_stopped(loop, job, order.size());

  {
    base::Progress progress(console, fmt::format("Posting {} products", order.size()),
                            order.size());
    loop.post(gathered.rows, order, progress);
  }
  end_if_stopped(loop, job, order.size());

  const UploadCounts& counts = loop.counts();
  if (counts.recovered > 0) {
    console.print_success(fmt::format(
        "{} products left unfinished by an earlier run were finished.", counts.recovered));
  }
  const std::string rule(71, '~');
  console.line(rule);
  console.print_success(fmt::format("{} Products where created on the system.", counts.created));
  if (counts.skipped > 0) {
    console.print_error(
        fmt::format("{} Products where skipped because the SKU already exists.", counts.skipped));
  }
  console.line(rule);
  log.close();
}

}  // namespace morv::upload
