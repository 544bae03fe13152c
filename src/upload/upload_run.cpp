#include "upload/upload_run.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/progress.h"
#include "base/run_aborted.h"
#include "csv_input/kiv.h"
#include "csv_input/row_mapping.h"
#include "upload/resume_log.h"
#include "upload/row_store.h"

namespace morv::upload {
using base::Console;
using base::Progress;
using base::RunAborted;

namespace {

constexpr const char* PRODUCTS_PATH = "/api/v2/products/";
constexpr const char* DUPLICATE_TEXT = "SKU must be unique within this company.";

void login_or_uat(const UploadJob& job) {
  const Credentials& given = job.credentials;
  if (given.token && !given.token->empty()) {
    job.console.vlog("Logging in with token " + given.token->substr(0, 10) + "...");
    job.server.uat_login(*given.token);
  } else {
    job.console.vlog("Logging in with credentials " + given.user.value_or(""));
    job.server.login(given.user.value_or(""), given.password.value_or(""));
  }
}

std::unordered_set<std::string> posted_keys_of(const nlohmann::ordered_json& log_data) {
  std::unordered_set<std::string> keys;
  const auto& skus = log_data.at("posted_skus");
  keys.reserve(skus.size());
  for (const auto& sku : skus) keys.insert(sku.get<std::string>());
  return keys;
}

std::string sku_of(const csv_input::Row& row) {
  auto sku = row.value("sku");
  return sku ? std::string(*sku) : std::string();
}

struct Counts {
  std::size_t created = 0;
  std::size_t skipped = 0;
};

[[noreturn]] void stop_for_signal(Console& console, const Counts& counts, std::size_t total,
                                  int status) {
  console.print_error(fmt::format(
      "Interrupted: {} products created, {} skipped, {} not sent. The resume log holds every "
      "product created; run again and answer r to continue.",
      counts.created, counts.skipped, total - counts.created - counts.skipped));
  throw RunAborted(status);
}

}  // namespace

bool is_duplicate_refusal(const Response& response) {
  if (response.status_code != 400 || !response.json || !response.json->is_object()) return false;
  auto it = response.json->find("sku");
  if (it == response.json->end() || !it->is_array() || it->empty()) return false;
  const auto& first = it->front();
  return first.is_string() && first.get_ref<const std::string&>() == DUPLICATE_TEXT;
}

RowStore gather(csv_input::CsvReader& reader, const std::unordered_set<std::string>& posted_keys) {
  RowStore items;
  reader.restart();
  csv_input::Record record;
  csv_input::Row row;
  while (reader.next(record)) {
    if (!posted_keys.empty()) {
      row.assign(reader, record);
      auto sku = row.value("sku");
      if (posted_keys.count(std::string(sku.value_or(""))) != 0) continue;
    }
    items.add(record);
  }
  return items;
}

void process(const UploadJob& job) {
  Console& console = job.console;
  console.vlog("Starting to process CSV for uploading");

  login_or_uat(job);

  nlohmann::ordered_json log_data = load_and_decide(job.logfile, console);
  ResumeLog log(job.logfile, std::move(log_data), console);

  RowStore items;
  try {
    items = gather(job.reader, posted_keys_of(log.data()));
  } catch (const csv_input::ReadFault& fault) {
    console.print_error(fault.what());
    throw RunAborted(1);
  }

  // A first Ctrl-C lets the product in flight finish (so it is logged); a second abandons it.
  job.server.set_interrupts(job.interrupts, 2);

  Counts counts;
  {
    Progress progress(console, fmt::format("Posting {} products", items.size()), items.size());
    csv_input::Record record;
    csv_input::Row row;
    for (std::size_t p_count = 0; p_count < items.size(); ++p_count) {
      if (job.interrupts.requested()) {
        progress.finish();
        stop_for_signal(console, counts, items.size(), job.interrupts.exit_status());
      }
      try {
        if (console.verbose()) console.vlog(fmt::format("Posting product {}", p_count + 1));
        items.get(p_count, record);
        row.assign(job.reader, record);
        const std::string sku = sku_of(row);
        csv_input::MappedRow mapped = csv_input::map_row(row, job.plan);

        Response response = job.server.post(PRODUCTS_PATH, mapped.post_data, raw_resp);
        if (is_duplicate_refusal(response)) {
          console.print_error(fmt::format("SKU {} already exists on the system, skipping.", sku));
          ++counts.skipped;
          progress.step();
          continue;
        }
        job.server.validate_resp(response);
        std::string id = job.server.created_id(response);
        if (!mapped.kiv_data.empty()) {
          if (console.verbose()) {
            console.vlog(fmt::format("Posting KIV data for product {}", p_count + 1));
          }
          job.server.post(fmt::format("{}{}/kiv-data/", PRODUCTS_PATH, url_path_segment(id)),
                          mapped.kiv_data);
        }
        log.record(sku);
        ++counts.created;
        progress.step();
      } catch (const RunAborted&) {
        progress.finish();
        if (job.interrupts.requested()) {
          stop_for_signal(console, counts, items.size(), job.interrupts.exit_status());
        }
        throw;
      }
    }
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
