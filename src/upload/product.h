#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "records/journal.h"
#include "service/product_id.h"

namespace morv::upload {

class StepSet;

// What a product's next request is, as the driver sees it: a lookup reads, everything else
// writes (and a write of a product may not start once the run stops, see ProductDriver); none:
// the step needs no request (what it would ask is known already), see StepSet::resolve.
enum class RequestKind { lookup, create, kiv, update, remove, none };

// Why a product's request is not sent after all.
enum class Unsent {
  declined,   // a write the driver would not start (the service allows no updates, the run ended)
  dropped,    // taken back unsent at the first stop request (it waited out a Retry-After pause)
  abandoned,  // in flight when the run stopped at once (a second stop, or the stop grace)
};

// What one kind of run keeps about a product besides the shared record (a mapped row, a
// comparison); the step set that made it knows its type.
struct StepData {
  virtual ~StepData() = default;
};

// One product on its way through a run: the driver's record of it, the same for every kind of
// run. `steps` says whose step it is on; `step` is that set's own number for it.
struct Product {
  std::size_t key = 0;         // the step set's own index (a row of the row store, an undo item)
  std::size_t row_number = 0;  // as validation numbers rows (undo: the product's place)
  std::size_t number = 0;      // started by a row feed, from 1; 0 otherwise (recovery, undo)
  std::string sku;
  std::optional<service::ProductId> id;  // once created, named by the log, or found
  StepSet* steps = nullptr;
  int step = 0;
  bool earlier = false;      // created by an earlier run (finished now): counted apart
  bool recorded = false;     // the log holds its SKU: never listed as not created
  bool alone = false;        // the run's first update, which goes alone (set by the driver)
  bool wrote = false;        // a write of it went out: it may finish its own writes after a stop
  bool first_write = false;  // its request under way is its first write (set by the driver)
  bool counted = true;       // a row's or a product's: false for a listing's page, no row
  // Written to the journal and made durable before the request goes (then cleared).
  std::optional<records::JournalEntry> journal_line;
  std::unique_ptr<StepData> data;
};

}  // namespace morv::upload
