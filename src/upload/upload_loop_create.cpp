#include <fmt/format.h>

#include "base/text.h"
#include "upload/upload_loop.h"

// The create way of the product loop: creates, their extra content, and finishing what an
// earlier run left unfinished.
namespace morv::upload {

namespace {

// Whether the service's product carries exactly the values this run would send: every member
// of the document, equal (a member the service leaves out counts as null).
bool carries(const nlohmann::ordered_json& product, const nlohmann::ordered_json& document) {
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto found = product.find(it.key());
    if (it->is_null()) {
      if (found != product.end() && !found->is_null()) return false;
    } else if (found == product.end() || !found->is_string() ||
               found->get_ref<const std::string&>() != it->get_ref<const std::string&>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unordered_set<std::string> UploadLoop::recover(
    const RowStore& rows, const std::map<std::string, std::size_t>& row_of,
    const std::function<bool(std::string_view)>& logged) {
  // A copy: the log changes under the loop.
  const nlohmann::ordered_json unfinished = log_->unfinished();
  if (unfinished.empty()) return {};
  auto entry = unfinished.begin();
  Source next = [&](Product& product) {
    for (; entry != unfinished.end(); ++entry) {
      const std::string sku = entry.key();
      const nlohmann::ordered_json id = entry.value();
      auto row = row_of.find(sku);
      if (row == row_of.end()) {
        console_.print_error(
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
      product = Product{};
      product.row = row->second;
      product.recovering = true;
      product.recorded = logged(sku);
      map(product, rows);
      // An id that cannot name a product (a log edited by hand) is as good as none.
      product.id = id.is_null() ? std::nullopt : service::usable_id(id);
      if (!product.id) {
        product.step = Step::lookup;
        ++entry;
        return true;
      }
      taken_.insert(sku);
      if (product.mapped.kiv_data.empty()) {
        // The file has no extra-content columns any more: nothing is left to deliver.
        log_->settle(sku);
        decide(product, RowOutcome::created, std::nullopt,
               "created by an earlier run; nothing was left to deliver");
        continue;
      }
      product.step = Step::verify;
      ++entry;
      return true;
    }
    return false;
  };
  drive(next);
  return taken_;
}

void UploadLoop::exists(const Product& product, const Answer& answered) {
  console_.row_notice(
      fmt::format("SKU {} already exists on the system, skipping.", base::printable(product.sku)));
  log_->settle(product.sku);
  decide(product, RowOutcome::exists, answered.status, answered.body);
}

void UploadLoop::on_create(Product& product, const Answer& answered) {
  product.create_status = answered.status;
  if (answered.kind == Answer::Kind::duplicate) {
    // An earlier create of this row may have been carried out though its answer was lost: the
    // refusal may be of our own product.
    if (product.outcome_unknown) {
      product.step = Step::claim;
      launch(std::move(product));
      return;
    }
    // An update run found no such product a moment ago: it has appeared meanwhile, and goes
    // the update way (once).
    if (update_mode() && !product.looked_again) {
      log_->settle(product.sku);
      product.looked_again = true;
      product.step = Step::find;
      launch(std::move(product));
      return;
    }
    exists(product, answered);
    return;
  }
  if (answered.kind != Answer::Kind::created) {
    // A refusal (4xx) means nothing was created; after anything else nobody knows.
    if (answered.status >= 400 && answered.status < 500) log_->settle(product.sku);
    refused(product, answered, "");
    return;
  }
  product.id = answered.id;
  record_created(std::move(product));
}

void UploadLoop::record_created(Product product) {
  if (update_mode()) {
    // Undo must know of every product a journaled run made before the log does.
    const bool has_kiv = !product.mapped.kiv_data.empty();
    journal_writer().add(
        records::create_entry(product.sku, *product.id, product.mapped.post_data,
                              has_kiv ? std::optional(product.mapped.kiv_data) : std::nullopt));
    to_record_.push_back(std::move(product));
    return;
  }
  finish_record(std::move(product));
}

void UploadLoop::finish_record(Product product) {
  const bool has_kiv = !product.mapped.kiv_data.empty();
  log_->created(product.sku, has_kiv ? product.id : std::nullopt);
  product.recorded = true;
  if (!has_kiv) {
    decide(product, RowOutcome::created, product.create_status, product.note);
    return;
  }
  product.step = Step::kiv;
  launch(std::move(product));
}

void UploadLoop::on_kiv(Product& product, const Answer& answered) {
  if (answered.kind == Answer::Kind::accepted && product.updating) {
    decide(product, RowOutcome::updated, answered.status, changes_text(product.comparison));
    return;
  }
  if (answered.kind == Answer::Kind::accepted) {
    log_->settle(product.sku);
    const bool earlier = product.recovering || product.claimed;
    decide(product, RowOutcome::created,
           product.recovering ? std::optional<long>(answered.status) : product.create_status,
           earlier ? "created by an earlier run; its extra content was delivered now" : "");
    return;
  }
  const std::string created_but =
      product.updating ? std::string("its extra content was not updated: ")
                       : fmt::format(
                             "the product was created (id {}), but its extra content was not "
                             "delivered: ",
                             product.id->str());
  if (answered.status == 404) {
    // The product is gone: its extra content can never be delivered, and the entry would stop
    // every later run. Its SKU stays logged, so the row is not created again.
    log_->settle(product.sku);
    console_.print_error(fmt::format(
        "Row {}, SKU {}: the service no longer has the product (id {}); its extra content was "
        "not delivered.",
        product.row_number, base::printable(product.sku), base::printable(product.id->str())));
    decide(product, RowOutcome::failed, answered.status, created_but + answered.body);
    return;
  }
  refused(product, answered, created_but);
}

void UploadLoop::on_lookup(Product& product, const Answer& answered) {
  // A service without the filter, or without this product, means "id unknown", never a
  // failure of the run; a product is claimed only when it is provably the one this run sends.
  if (answered.kind == Answer::Kind::found &&
      carries(answered.product->members, product.mapped.post_data)) {
    take_over(product, answered, "created by an earlier run whose answer was lost; recorded now");
    return;
  }
  // Not provably ours (yet): the row is posted as usual, and a duplicate refusal of it looks
  // again, since the earlier create may still be carried out (a slow service). Until that post
  // has its answer the entry stays, so a run ended before it still knows to look.
  unknown_outcome_.insert(product.sku);
  if (product.recorded) {
    // Its SKU is logged already: the log leaves the row out.
    log_->settle(product.sku);
    taken_.insert(product.sku);
    decide(product, RowOutcome::logged, std::nullopt, "");
  }
}

void UploadLoop::on_verify(Product& product, const Answer& answered) {
  if (answered.kind == Answer::Kind::found && answered.product->id == *product.id) {
    product.step = Step::kiv;
    launch(std::move(product));
    return;
  }
  const std::string logged_id = base::printable(product.id->str());
  if (answered.kind == Answer::Kind::refused) {
    // Nobody can tell whether the id is still the product's: the entry stays for a later run.
    console_.print_error(fmt::format(
        "Row {}, SKU {}: the extra content for the product with id {} was not delivered, since "
        "the service could not show that it still has that id: {}",
        product.row_number, base::printable(product.sku), logged_id, answered.message));
    decide(product, RowOutcome::not_sent, answered.status,
           "its extra content waits in the resume log: " + answered.body);
    return;
  }
  // The logged id no longer names this SKU's product: delivering to it would reach another
  // product, or none. The entry goes; the SKU stays logged, so the row is not created again.
  log_->settle(product.sku);
  const std::string why =
      answered.kind == Answer::Kind::found
          ? fmt::format("the service's product with this SKU has id {}, not the logged id {}",
                        base::printable(answered.product->id.str()), logged_id)
          : fmt::format("the service has no product with this SKU any more (the logged id was {})",
                        logged_id);
  console_.print_error(fmt::format("Row {}, SKU {}: {}; its extra content was not delivered.",
                                   product.row_number, base::printable(product.sku), why));
  decide(product, RowOutcome::failed, answered.status, why);
}

void UploadLoop::on_claim(Product& product, const Answer& answered) {
  if (answered.kind == Answer::Kind::found &&
      carries(answered.product->members, product.mapped.post_data)) {
    take_over(product, answered,
              "created by an earlier create whose answer was lost; recorded now");
    return;
  }
  exists(product, answered);
}

void UploadLoop::take_over(Product& product, const Answer& answered, std::string_view how) {
  taken_.insert(product.sku);
  product.id = answered.product->id;
  product.claimed = true;
  product.create_status = answered.status;
  product.note = std::string(how);
  record_created(std::move(product));
}

}  // namespace morv::upload
