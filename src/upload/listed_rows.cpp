/*
 * Decides how an update run learns the state of its products, and runs it when the catalogue's
 * listing is the source. A one-product probe page supplies the count the choice rests on. The run
 * then has two phases on one driver: listed products are matched to waiting rows by SKU, and rows
 * left unmatched are taken up once the listing has finished. Both phases mark the same flags, so
 * no row is started twice.
 */
#include "upload/listed_rows.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "base/run_aborted.h"
#include "upload/listing_steps.h"

namespace morv::upload {

using service::Answer;

bool use_listing(service::MorvServer& server, const base::Interrupts& interrupts, Lookup lookup,
                 std::size_t rows, std::size_t jobs) {
  if (lookup != Lookup::choose) return lookup == Lookup::listing;
  if (rows == 0) return false;
  // A tag of its own: nothing else is in flight yet.
  constexpr service::MorvServer::Tag PROBE = 1;
  server.start_page(PROBE, "", 1);
  for (;;) {
    if (interrupts.requested()) {
      server.abandon_all();
      throw base::RunAborted::interrupted(interrupts.exit_status());
    }
    server.start_queued();
    for (auto& [tag, answer] : server.wait(std::chrono::milliseconds(1000), interrupts.wake_fd())) {
      if (tag != PROBE) continue;
      if (answer.kind != Answer::Kind::page) return false;
      const Answer probe = server.read_page(answer);
      if (probe.kind != Answer::Kind::page || !probe.page->pages || !probe.page->count) {
        return false;
      }
      // Rounds up to whole pages: a count of 2500 gives 3. With 8 jobs, 40 rows make 5 rounds of
      // lookups, so the listing wins; 20 rows make 2.5, so it does not.
      const std::uint64_t pages = (*probe.page->count + 999) / 1000;
      return static_cast<double>(pages) <
             static_cast<double>(rows) / static_cast<double>(std::max<std::size_t>(jobs, 1));
    }
  }
}

void post_by_listing(ProductDriver& driver, RowFeed& feed, const RowOrder& order,
                     UpdateSteps& steps, base::Progress& progress) {
  base::Console& console = driver.console();
  // SKU -> its place in `order`, for the rows whose product the listing has not shown yet.
  std::unordered_map<std::string_view, std::size_t> waiting;
  // The keys are views: the SKU text must outlive this map.
  waiting.reserve(order.size());
  for (std::size_t position = 0; position < order.size(); ++position) {
    waiting.emplace(feed.sku(order[position]), position);
  }
  std::vector<bool> started(order.size(), false);
  ListingSteps listing(driver, [&](service::ProductState state) {
    auto found = waiting.find(listed_sku(state));
    if (found == waiting.end()) return;
    // Copied out first, because the erase invalidates `found`.
    const std::size_t position = found->second;
    waiting.erase(found);
    started[position] = true;
    Product product = feed.started(order[position], console);
    steps.start(product);
    steps.found(std::move(product), std::move(state));
  });
  bool listing_started = false;
  std::size_t next_absent = 0;
  ProductDriver::Source next = [&](Product& product) {
    if (!listing_started) {
      listing_started = true;
      product = listing.first_page();
      return true;
    }
    // No row can be called absent while a later page may still hold it.
    if (!listing.finished()) return false;
    // What the listing did not hold, in file order: created, or not found.
    for (; next_absent < order.size(); ++next_absent) {
      if (started[next_absent]) continue;
      started[next_absent] = true;
      product = feed.started(order[next_absent], console);
      steps.start(product);
      if (steps.absent(product)) {
        // The return skips the loop's own increment, so the next call resumes after this row.
        ++next_absent;
        return true;
      }
    }
    return false;
  };
  driver.set_progress(&progress);
  driver.drive(next, [&] { return !listing.finished(); });
  for (const std::string& line : listing.findings()) console.print_error(line);
  // Matches come in listing order, so unstarted rows can be scattered and are passed on one at a
  // time.
  for (std::size_t position = 0; position < order.size(); ++position) {
    if (!started[position]) feed.not_sent(driver, order, position, position + 1);
  }
  driver.set_progress(nullptr);
}

}  // namespace morv::upload
