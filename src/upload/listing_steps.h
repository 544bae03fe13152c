#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "service/answer.h"
#include "upload/product_driver.h"
#include "upload/step_set.h"

namespace morv::upload {

// The catalogue's listing read a page at a time on the product driver (so a stop request, a
// Retry-After wait and the run's failure rules hold for it as for any request): pages of 1000,
// each asked for on a quick look at the one before (MorvServer::next_hint), before that one is
// read and its products are handed on, so that work is done while the next page is on its way;
// about two pages are in memory at a time. A page asked for on a hint the page's reading does not
// bear out is taken back unread, and the page the reading names asked for instead. Once the run
// stops (a stop request, a failure), no page is asked for. A product seen for the first time goes
// to `take` as its page comes; one seen twice (a service whose pages moved under it) is dropped and
// counted. A page the service refuses, or that no answer comes for (after the page's own repeats),
// ends the run as a failure. The page stands for no row: it is never counted or reported.
class ListingSteps : public StepSet {
 public:
  using Take = std::function<void(service::ProductState product)>;

  // For a caller that needs each product but once, as it comes: shown where its page's reading
  // holds it, nothing built (valid for the call only).
  using See = std::function<void(const service::ListedProduct& product)>;

  // `take` is given each product as its page comes (to keep, moved); `done` once after the last
  // page (the listing complete or not: see complete()), never when the run stopped first.
  ListingSteps(ProductDriver& driver, Take take, std::function<void()> done = {});
  // The same listing, each product shown to `see` instead of handed to a `take`.
  ListingSteps(ProductDriver& driver, See see, std::function<void()> done = {});

  // The product that reads the listing from its first page: the first a source hands the
  // driver.
  Product first_page();
  // The whole listing read on the driver, its first page the only product handed to it: returns
  // once nothing is in flight (the listing finished, or the run stopped).
  void read_all();

  // The listing was read to its last page (next: null), and it held as many distinct products
  // as the last page's count said (or the service gave no count).
  bool finished() const { return finished_; }
  bool complete() const;
  std::size_t products() const { return seen_.size(); }
  std::size_t pages() const { return pages_; }
  std::size_t duplicates() const { return duplicates_; }
  std::size_t unusable() const { return unusable_; }
  std::optional<std::uint64_t> last_count() const { return last_count_; }
  // Whether the service paged its answer (a "next" member), known after the first page.
  bool paged() const { return paged_; }
  // What the listing found amiss, a line each (products seen twice, results without an id or a
  // SKU, a count that differs from what was seen); empty when nothing was.
  std::vector<std::string> findings() const;

  RequestKind request_kind(const Product& product) const override;
  void send(service::MorvServer& server, service::MorvServer::Tag tag,
            const Product& product) override;
  void answer(Product product, const service::Answer& answer) override;

 private:
  ProductDriver& driver_;
  Take take_;
  See see_;
  std::function<void()> done_;
  std::string next_;           // the next page's URL; empty: the first page
  std::size_t launched_ = 0;   // pages asked for ahead of their page's reading
  std::size_t ahead_key_ = 0;  // the key of the last of them
  std::unordered_set<std::string> seen_;
  std::size_t pages_ = 0;
  std::size_t duplicates_ = 0;
  std::size_t unusable_ = 0;
  std::optional<std::uint64_t> last_count_;
  bool paged_ = false;
  bool finished_ = false;
};

// The SKU of a listed product (ListingSteps hands on only products with a text "sku").
const std::string& listed_sku(const service::ProductState& product);

}  // namespace morv::upload
