#include "upload/export_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/progress.h"
#include "base/run_aborted.h"
#include "upload/export_table.h"
#include "upload/listing_steps.h"
#include "upload/log_in.h"
#include "upload/product_driver.h"
#include "upload/report.h"

namespace morv::upload {
namespace {

// "N products read in P pages".
std::string read_so_far(std::size_t products, std::size_t pages) {
  return fmt::format("{} product{} read in {} page{}", products, products == 1 ? "" : "s", pages,
                     pages == 1 ? "" : "s");
}

}  // namespace

std::size_t export_catalogue(const ExportJob& job) {
  base::Console& console = job.console;
  console.vlog("Exporting the catalogue to " + job.path);
  // Made first: a folder that takes no file ends the run before anything is asked or sent.
  ExportTable table(job.path, job.delimiter, job.renames);
  log_in(job.server, job.credentials, console);
  std::unique_ptr<Report> report;
  if (job.settings.report) report = std::make_unique<Report>(*job.settings.report);

  ProductDriver driver(job.server, console, job.interrupts, nullptr, job.settings);
  std::optional<ListingSteps> listing;
  {
    base::Progress progress(console, "Exporting the catalogue", 0, {"Exported", {"pages"}});
    // The total is the listing's count, once a page told it; never less than what came.
    const auto follow = [&] {
      progress.set_total(
          std::max<std::size_t>(listing->last_count().value_or(0), listing->products()));
      progress.set_tally(0, listing->pages());
    };
    // Each product is seen once, where its page's reading holds it: building it as a document
    // only to write its row was most of the export's work.
    listing.emplace(driver, ListingSteps::See([&](const service::ListedProduct& product) {
                      table.add(product);
                      follow();
                      progress.step(std::nullopt);
                    }));
    driver.set_progress(&progress);
    listing->read_all();
    driver.set_progress(nullptr);
    follow();
  }

  const bool failed = driver.failure().has_value();
  if (failed || driver.interrupted() || !listing->finished()) {
    std::string message = failed ? *driver.failure() + "\n" : std::string();
    message += fmt::format("{}: {}; nothing was written to {}.",
                           failed || !driver.interrupted() ? "Stopped" : "Interrupted",
                           read_so_far(listing->products(), listing->pages()), job.path);
    throw base::RunAborted(!failed && driver.interrupted() ? job.interrupts.exit_status() : 1,
                           std::move(message));
  }

  table.write(job.bom);
  if (report) {
    table.each_row([&](std::size_t row, std::string_view sku, const service::ProductId& id) {
      RowResult result;
      result.row = row;
      result.sku = std::string(sku);
      result.outcome = RowOutcome::exported;
      result.id = id;
      report->write(result);
    });
  }
  for (const std::string& line : table.findings().lines()) console.print_error(line);
  for (const std::string& line : listing->findings()) console.print_error("Warning: " + line);
  const std::size_t rows = table.rows();
  const std::size_t pages = listing->pages();
  console.print_success(fmt::format("Exported {} product{} in {} page{} to {}.", rows,
                                    rows == 1 ? "" : "s", pages, pages == 1 ? "" : "s", job.path));
  return rows;
}

}  // namespace morv::upload
