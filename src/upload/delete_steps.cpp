/*
 * Puts a list of products through the driver as deletes, or only reports them in a plan. run gives
 * the driver a source that fills in one product per call and points it back at this object, whose
 * other methods choose the request, start it and judge its answer.
 */
#include "upload/delete_steps.h"

#include "base/text.h"

namespace morv::upload {

using service::Answer;

DeleteSteps::DeleteSteps(ProductDriver& driver) : driver_(driver) {}

void DeleteSteps::run(const std::vector<service::ProductState>& products) {
  std::size_t position = 0;
  driver_.drive([&](Product& product) {
    // position lives outside the lambda, so a call resumes where the last one stopped. A plan
    // decides all its products within one call and then returns false.
    for (; position < products.size(); ++position) {
      const service::ProductState& state = products[position];
      product = Product{};
      product.key = position;
      product.sku = state.members.value("sku", std::string());
      product.id = state.id;
      product.steps = this;
      records::JournalEntry line{product.sku, state.id, records::JournalAction::remove};
      line.before = state.members;
      line.kiv_before = state.kiv_data;
      if (driver_.settings().plan) {
        if (planned) planned(line);
        driver_.console().line("delete " + base::printable(product.sku));
        driver_.decide(product, RowOutcome::absent, std::nullopt, "would be deleted");
        continue;
      }
      // On disk before the request: an undo makes the product again from it.
      product.journal_line = std::move(line);
      // The return skips the loop's own increment; without this step the same product would be
      // handed out again.
      ++position;
      return true;
    }
    return false;
  });
}

RequestKind DeleteSteps::request_kind(const Product&) const { return RequestKind::remove; }

void DeleteSteps::send(service::MorvServer& server, service::MorvServer::Tag tag,
                       const Product& product) {
  server.start_delete(tag, *product.id);
}

// Keeps what follows the first colon and space: "S1: stopped" becomes "not deleted: stopped".
UnsentOutcome DeleteSteps::unsent(const Product&, Unsent, std::string message) {
  return {RowOutcome::absent, "not deleted: " + message.substr(message.find(':') + 2)};
}

void DeleteSteps::answer(Product product, const Answer& answered) {
  if (answered.kind == Answer::Kind::accepted || answered.kind == Answer::Kind::not_found) {
    driver_.decide(product, RowOutcome::absent_deleted, answered.status, "");
    return;
  }
  driver_.refused(product, answered, "");
}

}  // namespace morv::upload
