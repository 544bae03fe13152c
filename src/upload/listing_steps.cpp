#include "upload/listing_steps.h"

#include <fmt/format.h>

namespace morv::upload {

using service::Answer;

ListingSteps::ListingSteps(ProductDriver& driver, Take take, std::function<void()> done)
    : driver_(driver), take_(std::move(take)), done_(std::move(done)) {}

ListingSteps::ListingSteps(ProductDriver& driver, See see, std::function<void()> done)
    : driver_(driver), see_(std::move(see)), done_(std::move(done)) {}

Product ListingSteps::first_page() {
  Product page;
  page.steps = this;
  page.counted = false;
  return page;
}

void ListingSteps::read_all() {
  bool started = false;
  driver_.drive([&](Product& next) {
    if (started) return false;
    started = true;
    next = first_page();
    return true;
  });
}

const std::string& listed_sku(const service::ProductState& product) {
  return product.members.at("sku").get_ref<const std::string&>();
}

bool ListingSteps::complete() const {
  return finished_ && (!last_count_ || *last_count_ == seen_.size());
}

std::vector<std::string> ListingSteps::findings() const {
  std::vector<std::string> lines;
  if (duplicates_ > 0) {
    lines.push_back(fmt::format(
        "The listing gave {} product{} twice (its pages moved while they were read); each was "
        "taken once.",
        duplicates_, duplicates_ == 1 ? "" : "s"));
  }
  if (unusable_ > 0) {
    lines.push_back(
        fmt::format("The listing gave {} result{} without a usable id or a SKU; {} "
                    "left out.",
                    unusable_, unusable_ == 1 ? "" : "s", unusable_ == 1 ? "it is" : "they are"));
  }
  if (finished_ && last_count_ && *last_count_ != seen_.size()) {
    const std::size_t said = static_cast<std::size_t>(*last_count_);
    lines.push_back(fmt::format(
        "The listing's last page counted {} products, but {} were seen ({} {}): products came "
        "or went while it was read.",
        said, seen_.size(), said > seen_.size() ? said - seen_.size() : seen_.size() - said,
        said > seen_.size() ? "fewer" : "more"));
  }
  return lines;
}

RequestKind ListingSteps::request_kind(const Product&) const { return RequestKind::lookup; }

void ListingSteps::send(service::MorvServer& server, service::MorvServer::Tag tag, const Product&) {
  server.start_page(tag, next_);
}

void ListingSteps::answer(Product page, const Answer& came) {
  // Without this page the listing cannot be whole: never counted as a row's refusal.
  if (came.kind != Answer::Kind::page) {
    driver_.fail_later(page, came.status, came.message);
    return;
  }
  // The next page is asked for on a quick look at this one, before it is read and its products
  // are handed on: that work is done while the next page is on its way. Only the full reading
  // says which page follows; a page asked for on a wrong hint is taken back unread.
  std::optional<std::string> ahead;
  if (!driver_.stopping()) ahead = driver_.server().next_hint(came);
  if (ahead) {
    next_ = *ahead;
    Product next_page = first_page();
    next_page.key = ahead_key_ = ++launched_;
    driver_.launch(std::move(next_page));
  }
  Answer answered = driver_.server().read_page(came, /*build=*/!see_);
  const bool followed =
      ahead && answered.kind == Answer::Kind::page && answered.page->next == ahead;
  if (ahead && !followed) {
    driver_.take_back(
        [this](const Product& other) { return other.steps == this && other.key == ahead_key_; });
  }
  if (answered.kind != Answer::Kind::page) {
    driver_.fail_later(page, answered.status, answered.message);
    return;
  }
  service::ListingPage& got = *answered.page;
  ++pages_;
  if (pages_ == 1) paged_ = got.pages;
  unusable_ += got.unusable;
  if (got.count) last_count_ = got.count;
  const auto first_seen = [this](const service::ProductId& id) {
    if (seen_.insert(id.str()).second) return true;
    ++duplicates_;
    return false;
  };
  if (got.unbuilt) {
    unusable_ += driver_.server().each_listed([&](const service::ListedProduct& product) {
      if (first_seen(product.id)) see_(product);
    });
  }
  for (service::ProductState& product : got.products) {
    if (!first_seen(product.id)) continue;
    if (see_) {
      const service::NlohmannView members(product.members);
      const service::NlohmannView kiv(product.kiv_data);
      see_(service::ListedProduct{product.id, members, kiv});
    } else {
      take_(std::move(product));
    }
  }
  if (followed) return;  // the next page is on its way
  if (got.next && !driver_.stopping()) {
    next_ = *got.next;
    driver_.launch(std::move(page));
    return;
  }
  if (got.next) return;  // the run stopped: the listing is left unfinished
  finished_ = true;
  if (done_) done_();
}

}  // namespace morv::upload
