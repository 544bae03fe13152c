#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/pipe_ends.h"
#include "service/product_id.h"

namespace morv::upload {

// What became of one row of the input.
enum class RowOutcome {
  created,   // the product was created (by this run, or by an earlier one and finished now)
  exists,    // the service already had the SKU
  logged,    // left out: the resume log holds the SKU
  failed,    // refused by the service (or its extra content was)
  not_sent,  // the run ended before the row was sent (or while it was in flight)
  unknown,   // its create was in flight when the run stopped at once: it may have been made
  // An update run (--existing update):
  updated,    // the product's members (or extra content) that differed were sent
  unchanged,  // the product already held the row's values: nothing sent
  not_found,  // the service lacks the SKU and --missing skip leaves it so
  // A plan (--plan): what a run would do.
  would_create,
  would_update,
  // An undo (--undo):
  restored,        // the product got its values from before the journaled runs back
  deleted,         // a product the journaled runs created is gone
  conflict,        // changed since by somebody else: left alone
  already_undone,  // it holds what it held before already
  // An export (--export):
  exported,  // written to the export file
  // An apply of a saved plan (--apply):
  applied,          // the plan's write was made
  already_applied,  // the product holds what the write would leave already
  // Products on the service the file does not hold (--absent; no row of the file):
  absent,          // named
  absent_deleted,  // deleted (the report calls it "deleted")
  // Undo of such a deletion:
  recreated,  // made again from its journaled state
};

// One line of the report.
struct RowResult {
  std::size_t row = 0;  // numbered as validation numbers rows; 0: no row of the file
  std::string sku;
  RowOutcome outcome = RowOutcome::not_sent;
  std::optional<service::ProductId> id;  // as the service gave it
  std::optional<long> status;            // the HTTP status of the deciding answer
  std::string message;                   // short, secrets masked, control characters escaped
  // The members an update changes (or a plan would): a JSON object's text, {"price": {"old":
  // "10", "new": "12"}, ...}; empty for every other outcome.
  std::string changes;
};

// The per-row report of --report: one line per row as the run decides it, written and handed
// to the system at once, so it is complete up to the moment of a kill. CSV with the header
// row,sku,outcome,id,status,message when the path ends in ".csv", else JSON Lines with those
// keys (id as the service gave it, status a number, both null when absent). A report of changes
// (an update run, a plan) adds the changes: in CSV a column "changes" holding the object's JSON
// text, in JSON Lines the member "changes" holding the object, on the lines that have them. An
// existing file is replaced. The path "-" is standard output, in JSON Lines.
class Report {
 public:
  // The path that names standard output.
  static constexpr std::string_view STDOUT_PATH = "-";

  // Opens (creating or cutting) `path`; failure: RunAborted(1) naming the path and the reason.
  // `changes`: a report of changes (see above). A FIFO nobody reads yet is waited for with `wait`
  // (base::open_for_writing); a stop request meanwhile: RunAborted::interrupted.
  explicit Report(std::string path, bool changes = false, const base::PeerWait& wait = {});
  ~Report() = default;
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // Writes one line; failure (disk full) ends the run like a log that cannot be written.
  void write(const RowResult& result);

 private:
  void write_bytes(std::string_view bytes);

  std::string path_;
  bool csv_;
  bool changes_;
  base::Fd owned_;  // the file's, unless the report goes to standard output
  int fd_ = -1;     // where the lines go
};

// The word the report uses for an outcome ("created", "not-sent", ...).
const char* outcome_name(RowOutcome outcome);

}  // namespace morv::upload
