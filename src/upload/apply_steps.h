#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/journal.h"
#include "records/resume_log.h"
#include "service/answer.h"
#include "upload/create_steps.h"
#include "upload/product_driver.h"
#include "upload/step_set.h"

namespace morv::upload {

// What applying one write of a saved plan does to its product, judged on what the product holds
// now, each member and the extra content on its own: a part that holds the write's "before" is
// written, one that holds its "after" is applied already, and any other part makes the product
// a conflict, left alone. A create is made only while the SKU is absent (a product that holds
// its "after" is applied already); a deletion only while the product holds its "before".
enum class ApplyAction { write, create, remove, applied, conflict };

struct ApplyDecision {
  ApplyAction action = ApplyAction::conflict;
  nlohmann::ordered_json patch = nlohmann::ordered_json::object();  // write: members to send
  std::optional<nlohmann::ordered_json> kiv_document;               // write: extra content to send
  std::string reason;                                               // conflict: why
};

// Judges `write` against `now`, the product of its SKU (none: the service has none).
ApplyDecision judge_write(const records::JournalEntry& write,
                          const std::optional<service::ProductState>& now);

// An apply on the product driver: every write of the plan is looked up and judged first (plan),
// so the question before applying can give the counts; then carry_out() makes what is to be
// made: a PATCH of the members to write and the extra content, a deletion, or a create through
// `create` (its resume log and journal, as an update run's create). Each change is journaled
// before its request (the journal of the driver), so --undo puts an apply back.
class ApplySteps : public StepSet {
 public:
  enum Step { find, update, kiv, remove };

  // `log` is the resume log `create` records in: a create a killed apply made, found here
  // applied already, is recorded there too.
  ApplySteps(ProductDriver& driver, CreateSteps& create, records::ResumeLog& log);

  // Looks every write's product up (one lookup each, or from the catalogue's listing) and
  // judges it; nothing is written. Products never looked up (the run ended) are not sent.
  void plan(const std::vector<records::JournalEntry>& writes, bool by_listing);
  // Makes what plan() found to be made.
  void carry_out();
  std::size_t planned(ApplyAction action) const;

  RequestKind request_kind(const Product& product) const override;
  void send(service::MorvServer& server, service::MorvServer::Tag tag,
            const Product& product) override;
  void answer(Product product, const service::Answer& answer) override;

 private:
  struct Item {
    records::JournalEntry write;
    std::optional<ApplyDecision> decision;
    std::optional<service::ProductState> now;  // what the lookup found
  };
  Product product(std::size_t index, int step);
  void judge(Product product, std::optional<service::ProductState> now, std::optional<long> status);
  void on_write(Product product, const service::Answer& answer);
  void record_if_unfinished(const records::JournalEntry& write);

  ProductDriver& driver_;
  CreateSteps& create_;
  records::ResumeLog& log_;
  std::vector<Item> items_;
};

}  // namespace morv::upload
