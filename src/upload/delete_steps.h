#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "service/answer.h"
#include "upload/product_driver.h"
#include "upload/step_set.h"

namespace morv::upload {

// Deletes products the file does not hold (--absent delete), each journaled first with its
// whole state (members and extra content), so --undo can make it again: DELETE, a 404 counting
// as gone already. A plan (settings.plan) sends nothing: it names each ("delete SKU"), and hands
// each deletion to `planned` for a saved plan.
class DeleteSteps : public StepSet {
 public:
  explicit DeleteSteps(ProductDriver& driver);

  // A plan's write, as a saved plan holds it (unset: none).
  std::function<void(records::JournalEntry)> planned;

  // Deletes `products` (their states as the listing gave them), after the file's rows.
  void run(const std::vector<service::ProductState>& products);

  RequestKind request_kind(const Product& product) const override;
  void send(service::MorvServer& server, service::MorvServer::Tag tag,
            const Product& product) override;
  void answer(Product product, const service::Answer& answer) override;
  // Not deleted after all (the run stopped): still a product the file does not hold.
  UnsentOutcome unsent(const Product& product, Unsent why, std::string message) override;

 private:
  ProductDriver& driver_;
};

}  // namespace morv::upload
