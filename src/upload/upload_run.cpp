#include "upload/upload_run.h"

#include <fmt/format.h>

#include <memory>

#include "base/progress.h"
#include "base/run_aborted.h"
#include "base/secret.h"
#include "base/text.h"
#include "csv_input/row.h"
#include "upload/failed_rows.h"
#include "upload/log_decision.h"
#include "upload/resume_log.h"

namespace morv::upload {

using base::Console;
using base::RunAborted;

namespace {

void login_or_uat(const UploadJob& job) {
  const service::Credentials& given = job.credentials;
  if (given.token && !given.token->empty()) {
    job.console.vlog("Logging in with token " + base::Secret(*given.token).hint());
    job.server.uat_login(*given.token);
  } else {
    job.console.vlog("Logging in with credentials " + given.user.value_or(""));
    job.server.login(given.user.value_or(""), given.password.value_or(""));
  }
}

std::unordered_set<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::unordered_set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

std::string sku_of(const csv_input::Row& row, const csv_input::ColumnPlan& plan) {
  return std::string(plan.sku_of(row).value_or(std::string_view()));
}

// A failed or interrupted upload ends with what it did, how long it took and how to go on
// (never the command itself: it may hold a secret).
void report_stop(const UploadJob& job, const UploadLoop& loop,
                 std::chrono::steady_clock::time_point started) {
  const UploadCounts& counts = loop.counts();
  const bool interrupted = !loop.failure();
  if (loop.failure()) job.console.print_error(*loop.failure());
  job.console.print_error(fmt::format(
      "{}: {} products created, {} skipped, {} failed, {} not sent in {}. The resume log holds "
      "every product created; to continue, run the same command again and answer r (or add "
      "--if-log-exists continue).",
      interrupted ? "Interrupted" : "Stopped", counts.created, counts.skipped, counts.failed,
      counts.not_sent, base::elapsed_text(job.console.steady_now() - started)));
  throw RunAborted(interrupted ? job.interrupts.exit_status() : 1);
}

}  // namespace

Gathered gather(csv_input::CsvReader& reader, const csv_input::ColumnPlan& plan,
                const LoggedSkus& posted, const std::unordered_set<std::string>& unfinished,
                const base::Interrupts& interrupts, Report* report) {
  Gathered gathered;
  reader.restart();
  csv_input::Record record;
  csv_input::Row row;
  const bool filter = !posted.empty() || !unfinished.empty();
  for (std::size_t index = 0; reader.next(record); ++index) {
    if (index % 1024 == 0 && interrupts.requested()) {
      throw RunAborted::interrupted(interrupts.exit_status());
    }
    bool post = true;
    if (filter) {
      row.assign(reader, record);
      const std::string sku = sku_of(row, plan);
      post = !posted.contains(sku);
      const bool wanted = unfinished.count(sku) != 0;
      if (!post && !wanted) {
        ++gathered.logged;
        if (report != nullptr) {
          RowResult result;
          result.row = record.row_number;
          result.sku = sku;
          result.outcome = RowOutcome::logged;
          report->write(result);
        }
        continue;
      }
      if (wanted) gathered.unfinished_of.emplace(sku, gathered.rows.size());
    }
    if (post) gathered.to_post.push_back(gathered.rows.size());
    gathered.rows.add(record);
  }
  return gathered;
}

UploadCounts process(const UploadJob& job) {
  Console& console = job.console;
  console.vlog("Starting to process CSV for uploading");
  // A folder or a device at the log's path is refused before anything is sent.
  check_log_path(job.logfile, console);

  login_or_uat(job);

  LogContents log_data = load_and_decide(job.logfile, console, job.settings.if_log_exists,
                                         job.server.server_url(), job.lock);
  const LoggedSkus posted = std::move(log_data.posted);
  ResumeLog log(job.logfile, std::move(log_data), job.server.server_url(), console, job.lock);
  std::unique_ptr<Report> report;
  if (job.settings.report) report = std::make_unique<Report>(*job.settings.report, console);
  const auto started = console.steady_now();

  // The login and the question may have taken long: the second pass must read exactly the
  // bytes the first one checked, or nothing is sent.
  refuse_if_changed(job.file, job.checked, false, console);
  Gathered gathered;
  try {
    gathered = gather(job.reader, job.plan, posted, keys_of(log.unfinished()), job.interrupts,
                      report.get());
  } catch (const csv_input::ReadFault& fault) {
    refuse_if_changed(job.file, job.checked, false, console);
    console.print_error(fault.what());
    throw RunAborted(1);
  }
  refuse_if_changed(job.file, job.checked, true, console);

  UploadLoop loop(job.server, log, console, job.interrupts, job.reader.header(), job.plan,
                  job.file.path(), report.get(), job.settings);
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
      if (claimed.count(sku_of(row, job.plan)) == 0) order.push_back(index);
    }
  }
  // Rows the failed-rows file must hold, written however the upload ends.
  auto write_failed = [&] {
    if (job.settings.failed_rows) {
      write_failed_rows(*job.settings.failed_rows, loop.not_created(), job.reader, job.file,
                        job.checked, console);
    }
  };
  if (loop.failure() || loop.interrupted()) {
    loop.not_sent(gathered.rows, order);
    write_failed();
    report_stop(job, loop, started);
  }

  if (gathered.logged > 0) {
    console.line(gathered.logged == 1
                     ? std::string("1 row is left out because the resume log holds its SKU.")
                     : fmt::format("{} rows are left out because the resume log holds their SKUs.",
                                   gathered.logged));
  }
  {
    base::Progress progress(console, fmt::format("Posting {} products", order.size()),
                            order.size());
    loop.post(gathered.rows, order, progress);
  }
  write_failed();
  if (loop.failure() || loop.interrupted()) report_stop(job, loop, started);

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
  if (counts.failed > 0) {
    console.print_error(
        fmt::format("{} Products failed: the service refused them (see above).", counts.failed));
  }
  console.line(rule);
  log.close();
  return counts;
}

}  // namespace morv::upload
