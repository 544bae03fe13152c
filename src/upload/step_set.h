#pragma once

#include <string>

#include "service/answer.h"
#include "service/morv_server.h"
#include "upload/product.h"
#include "upload/report.h"

namespace morv::upload {

// How a product whose request is not sent after all is decided.
struct UnsentOutcome {
  RowOutcome outcome = RowOutcome::not_sent;
  std::string message;
};

// What one kind of run (create, update and plan, undo, ...) does with a product: which request
// each of its steps sends and what each answer leads to. The driver owns the products in flight
// and calls these; a step set calls back into the driver to launch a product's next step or to
// decide its one outcome.
class StepSet {
 public:
  virtual ~StepSet() = default;

  // The kind of request the product's current step sends.
  virtual RequestKind request_kind(const Product& product) const = 0;
  // Sends that request under `tag` (its trace line first, when the set has one).
  virtual void send(service::MorvServer& server, service::MorvServer::Tag tag,
                    const Product& product) = 0;
  // What the request's answer (never no_answer: the driver fails the run on that) does.
  virtual void answer(Product product, const service::Answer& answer) = 0;
  // A product on a step that needs no request (RequestKind::none): it goes on at once.
  virtual void resolve(Product product);
  // A product handed to ProductDriver::when_durable: the journal lines written before it are on
  // disk now. Only sets that ask for it need it.
  virtual void durable(Product product);
  // The product's request is not sent after all (`why`); `message` is what the driver would
  // report with its not-sent outcome. The set undoes what it prepared for the request (a
  // create's log entry) and returns the outcome to report (not sent, unless the set knows
  // better: a create abandoned in flight may have been made) and its message.
  virtual UnsentOutcome unsent(const Product& product, Unsent why, std::string message);
};

}  // namespace morv::upload
