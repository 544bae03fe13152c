#include "upload/create_steps.h"

#include <fmt/format.h>

#include "base/text.h"
#include "upload/compare.h"

namespace morv::upload {

using service::Answer;

namespace {

// Whether the service's product carries the values this run would send: every member of the
// document, equal as an update compares them (a member the service leaves out counts as null),
// so a service that stores values in its own form ("3.50" as 3.5) still shows our product.
bool carries(const nlohmann::ordered_json& product, const nlohmann::ordered_json& document) {
  static const nlohmann::ordered_json NONE;
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto found = product.find(it.key());
    if (!values_equal(found != product.end() ? *found : NONE, *it)) return false;
  }
  return true;
}

}  // namespace

CreateSteps::CreateSteps(ProductDriver& driver, records::ResumeLog& log,
                         const std::string& input_path, bool journaled)
    : driver_(driver), log_(log), input_path_(input_path), journaled_(journaled) {}

void CreateSteps::start(Product& product) {
  product.steps = this;
  product.step = create;
  RowWork& work = row_work(product);
  work.outcome_unknown = outcome_unknown(product.sku);
  if (journaled_) {
    // Undo must know of a create whose answer may never come: it finds the product by its SKU.
    const bool has_kiv = !work.mapped.kiv_data.empty();
    product.journal_line =
        records::create_entry(product.sku, std::nullopt, work.mapped.post_data,
                              has_kiv ? std::optional(work.mapped.kiv_data) : std::nullopt);
  }
}

void CreateSteps::journal_refused(const Product& product) {
  if (!journaled_) return;
  records::JournalEntry entry = records::create_entry(
      product.sku, std::nullopt, row_work(product).mapped.post_data, std::nullopt);
  entry.refused = true;
  driver_.journal().add(entry);
}

RequestKind CreateSteps::request_kind(const Product& product) const {
  switch (product.step) {
    case create:
      return RequestKind::create;
    case kiv:
      return RequestKind::kiv;
    default:
      return RequestKind::lookup;
  }
}

void CreateSteps::send(service::MorvServer& server, service::MorvServer::Tag tag,
                       const Product& product) {
  base::Console& console = driver_.console();
  const RowWork& work = row_work(product);
  switch (product.step) {
    case create:
      log_.begin(product.sku);
      server.start_create(tag, work.mapped.post_data);
      return;
    case kiv:
      if (console.verbose()) {
        console.vlog(work.recovering
                         ? fmt::format("Posting KIV data for the product with SKU {} (id {}), "
                                       "left unfinished by an earlier run",
                                       base::printable(product.sku),
                                       base::printable(product.id->str()))
                         : fmt::format("Posting KIV data for product {}", product.number));
      }
      server.start_kiv(tag, *product.id, work.mapped.kiv_data);
      return;
    default:
      if (console.verbose()) {
        console.vlog(fmt::format(
            product.step == claim
                ? "Looking up the product with SKU {}, refused as existing though an earlier "
                  "create of it may have been carried out"
                : "Looking up the product with SKU {}, left unfinished by an earlier run",
            base::printable(product.sku)));
      }
      // A product found to be somebody else's is reported with the service's answer.
      server.start_lookup(tag, product.sku, true);
      return;
  }
}

void CreateSteps::answer(Product product, const Answer& answered) {
  switch (product.step) {
    case create:
      return on_create(std::move(product), answered);
    case kiv:
      return on_kiv(std::move(product), answered);
    case lookup:
      return on_lookup(std::move(product), answered);
    case verify:
      return on_verify(std::move(product), answered);
    default:
      return on_claim(std::move(product), answered);
  }
}

UnsentOutcome CreateSteps::unsent(const Product& product, Unsent why, std::string message) {
  const bool own = product.step == create || product.step == kiv;
  if (why == Unsent::dropped) {
    // A create refused with Retry-After, or never sent, created nothing; an earlier one of the
    // same row may have, and its entry stays for the next run to look.
    if (product.step == create && !row_work(product).outcome_unknown) {
      log_.settle(product.sku);
      journal_refused(product);
    }
    if (product.step == kiv) {
      return {RowOutcome::not_sent,
              "created, but the run was interrupted before its extra content was delivered; the "
              "resume log keeps it unfinished"};
    }
  } else if (why == Unsent::declined && product.step == create) {
    // Its line may be written already; the create never went.
    journal_refused(product);
  } else if ((why == Unsent::abandoned && own) ||
             (why == Unsent::declined && product.step == kiv)) {
    // Its log entry stays as it is: a continuing run finishes it. A create abandoned in flight
    // may have been made: nobody knows until that run looks.
    return {why == Unsent::abandoned && product.step == create ? RowOutcome::unknown
                                                               : RowOutcome::not_sent,
            message + "; the resume log keeps it unfinished"};
  }
  return {RowOutcome::not_sent, std::move(message)};
}

std::unordered_set<std::string> CreateSteps::recover(
    const RowFeed& feed, const std::map<std::string, std::size_t>& row_of,
    const std::function<bool(std::string_view)>& logged) {
  // A copy: the log changes under the driver.
  const nlohmann::ordered_json unfinished = log_.unfinished();
  if (unfinished.empty()) return {};
  base::Console& console = driver_.console();
  auto entry = unfinished.begin();
  ProductDriver::Source next = [&](Product& product) {
    for (; entry != unfinished.end(); ++entry) {
      const std::string sku = entry.key();
      const nlohmann::ordered_json id = entry.value();
      auto row = row_of.find(sku);
      if (row == row_of.end()) {
        console.print_error(
            id.is_null()
                ? fmt::format("The product with SKU {} may have been created by an earlier run, "
                              "but its row is no longer in {}; its entry stays in the resume log.",
                              base::printable(sku), input_path_)
                : fmt::format("The product with SKU {} (id {}) still waits for its extra "
                              "content, but its row is no longer in {}; its entry stays in the "
                              "resume log.",
                              base::printable(sku), base::printable(records::serialize_value(id)),
                              input_path_));
        continue;
      }
      product = feed.product(row->second);
      product.steps = this;
      product.earlier = true;
      product.recorded = logged(sku);
      row_work(product).recovering = true;
      // An id that cannot name a product (a log edited by hand) is as good as none.
      product.id = id.is_null() ? std::nullopt : service::usable_id(id);
      if (!product.id) {
        product.step = lookup;
        ++entry;
        return true;
      }
      taken_.insert(sku);
      if (row_work(product).mapped.kiv_data.empty()) {
        // The file has no extra-content columns any more: nothing is left to deliver.
        log_.settle(sku);
        driver_.decide(product, RowOutcome::created, std::nullopt,
                       "created by an earlier run; nothing was left to deliver");
        continue;
      }
      product.step = verify;
      ++entry;
      return true;
    }
    return false;
  };
  driver_.drive(next);
  return taken_;
}

void CreateSteps::exists(const Product& product, const Answer& answered) {
  driver_.console().row_notice(
      fmt::format("SKU {} already exists on the system, skipping.", base::printable(product.sku)));
  log_.settle(product.sku);
  driver_.decide(product, RowOutcome::exists, answered.status, answered.body);
}

void CreateSteps::on_create(Product product, const Answer& answered) {
  RowWork& work = row_work(product);
  work.create_status = answered.status;
  if (answered.kind == Answer::Kind::duplicate) {
    // An earlier create of this row may have been carried out though its answer was lost: the
    // refusal may be of our own product.
    if (work.outcome_unknown) {
      product.step = claim;
      driver_.launch(std::move(product));
      return;
    }
    if (appeared && !work.looked_again) {
      log_.settle(product.sku);
      journal_refused(product);
      work.looked_again = true;
      appeared(std::move(product));
      return;
    }
    journal_refused(product);
    exists(product, answered);
    return;
  }
  if (answered.kind != Answer::Kind::created) {
    // A refusal (4xx) means nothing was created; after anything else nobody knows.
    if (answered.status >= 400 && answered.status < 500) {
      log_.settle(product.sku);
      journal_refused(product);
    }
    driver_.refused(product, answered, "");
    return;
  }
  product.id = answered.id;
  record_created(std::move(product));
}

void CreateSteps::record_created(Product product) {
  if (journaled_) {
    // Undo must know of every product a journaled run made before the log does.
    const RowWork& work = row_work(product);
    const bool has_kiv = !work.mapped.kiv_data.empty();
    driver_.journal().add(
        records::create_entry(product.sku, *product.id, work.mapped.post_data,
                              has_kiv ? std::optional(work.mapped.kiv_data) : std::nullopt));
    driver_.when_durable(std::move(product));
    return;
  }
  durable(std::move(product));
}

void CreateSteps::durable(Product product) {
  const RowWork& work = row_work(product);
  const bool has_kiv = !work.mapped.kiv_data.empty();
  log_.created(product.sku, has_kiv ? product.id : std::nullopt);
  product.recorded = true;
  if (!has_kiv) {
    driver_.decide(product, created_as, work.create_status, work.note);
    return;
  }
  product.step = kiv;
  driver_.launch(std::move(product));
}

void CreateSteps::on_kiv(Product product, const Answer& answered) {
  const RowWork& work = row_work(product);
  if (answered.kind == Answer::Kind::accepted) {
    log_.settle(product.sku);
    driver_.decide(
        product, created_as,
        work.recovering ? std::optional<long>(answered.status) : work.create_status,
        product.earlier ? "created by an earlier run; its extra content was delivered now" : "");
    return;
  }
  const std::string created_but =
      fmt::format("the product was created (id {}), but its extra content was not delivered: ",
                  product.id->str());
  if (answered.status == 404) {
    // The product is gone: its extra content can never be delivered, and the entry would stop
    // every later run. Its SKU stays logged, so the row is not created again.
    log_.settle(product.sku);
    driver_.console().print_error(fmt::format(
        "Row {}, SKU {}: the service no longer has the product (id {}); its extra content was "
        "not delivered.",
        product.row_number, base::printable(product.sku), base::printable(product.id->str())));
    driver_.decide(product, RowOutcome::failed, answered.status, created_but + answered.body);
    return;
  }
  driver_.refused(product, answered, created_but);
}

void CreateSteps::on_lookup(Product product, const Answer& answered) {
  // A service without the filter, or without this product, means "id unknown", never a
  // failure of the run; a product is claimed only when it is provably the one this run sends.
  if (answered.kind == Answer::Kind::found &&
      carries(answered.product->members, row_work(product).mapped.post_data)) {
    take_over(std::move(product), answered,
              "created by an earlier run whose answer was lost; recorded now");
    return;
  }
  // Not provably ours (yet): the row is posted as usual, and a duplicate refusal of it looks
  // again, since the earlier create may still be carried out (a slow service). Until that post
  // has its answer the entry stays, so a run ended before it still knows to look.
  unknown_outcome_.insert(product.sku);
  if (product.recorded) {
    // Its SKU is logged already: the log leaves the row out.
    log_.settle(product.sku);
    taken_.insert(product.sku);
    driver_.decide(product, RowOutcome::logged, std::nullopt, "");
  }
}

void CreateSteps::on_verify(Product product, const Answer& answered) {
  if (answered.kind == Answer::Kind::found && answered.product->id == *product.id) {
    product.step = kiv;
    driver_.launch(std::move(product));
    return;
  }
  base::Console& console = driver_.console();
  const std::string logged_id = base::printable(product.id->str());
  if (answered.kind == Answer::Kind::refused) {
    // Nobody can tell whether the id is still the product's: the entry stays for a later run.
    console.print_error(fmt::format(
        "Row {}, SKU {}: the extra content for the product with id {} was not delivered, since "
        "the service could not show that it still has that id: {}",
        product.row_number, base::printable(product.sku), logged_id, answered.message));
    driver_.decide(product, RowOutcome::not_sent, answered.status,
                   "its extra content waits in the resume log: " + answered.body);
    return;
  }
  // The logged id no longer names this SKU's product: delivering to it would reach another
  // product, or none. The entry goes; the SKU stays logged, so the row is not created again.
  log_.settle(product.sku);
  const std::string why =
      answered.kind == Answer::Kind::found
          ? fmt::format("the service's product with this SKU has id {}, not the logged id {}",
                        base::printable(answered.product->id.str()), logged_id)
          : fmt::format("the service has no product with this SKU any more (the logged id was {})",
                        logged_id);
  console.print_error(fmt::format("Row {}, SKU {}: {}; its extra content was not delivered.",
                                  product.row_number, base::printable(product.sku), why));
  driver_.decide(product, RowOutcome::failed, answered.status, why);
}

void CreateSteps::on_claim(Product product, const Answer& answered) {
  if (answered.kind == Answer::Kind::found &&
      carries(answered.product->members, row_work(product).mapped.post_data)) {
    take_over(std::move(product), answered,
              "created by an earlier create whose answer was lost; recorded now");
    return;
  }
  // The SKU's product is somebody else's: this row's create made nothing.
  journal_refused(product);
  exists(product, answered);
}

void CreateSteps::take_over(Product product, const Answer& answered, std::string_view how) {
  taken_.insert(product.sku);
  product.id = answered.product->id;
  product.earlier = true;
  RowWork& work = row_work(product);
  work.create_status = answered.status;
  work.note = std::string(how);
  record_created(std::move(product));
}

}  // namespace morv::upload
