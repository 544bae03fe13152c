#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "records/log_choice.h"
#include "upload/compare.h"

namespace morv::upload {

// What a row whose SKU the service has does (--existing), and one it lacks (--missing).
enum class ExistingRows { skip, update };
enum class MissingRows { create, skip };
// How a run that looks products up reads their states: one lookup a row, the catalogue's
// listing a page at a time, or whichever takes fewer round trips (a probe of one page decides).
enum class Lookup { each, listing, choose };
// What a run does with the products on the service whose SKU the file does not hold: nothing
// (they are not even listed), name them, or delete them (an update run).
enum class Absent { keep, report, remove };

// The most products in flight at once a run may ask for (--jobs, a profile's jobs).
constexpr int MAX_JOBS = 64;

// How the upload phase runs, as the command line chose; the defaults are the plain run.
struct UploadSettings {
  ExistingRows existing = ExistingRows::skip;
  MissingRows missing = MissingRows::create;  // only with ExistingRows::update
  BlankCells blank = BlankCells::keep;        // only with ExistingRows::update
  Lookup lookup = Lookup::choose;             // update runs, plans and undo
  Absent absent = Absent::keep;
  std::size_t max_absent = 10;         // the most a run deletes (--absent delete)
  std::optional<std::string> journal;  // the undo journal; default beside the log
  // --plan: everything up to the first write (validation, login, lookups), then what would
  // happen to each row; nothing is written to the service, the log or a journal.
  bool plan = false;
  std::optional<std::string> save_plan;    // --save-plan: where the plan's writes are saved
  std::size_t jobs = 1;                    // products in flight at once, up to MAX_JOBS
  bool keep_going = false;                 // a product refused with a 4xx is counted, not fatal
  std::optional<std::string> report;       // one line per row, as decided
  std::optional<std::string> failed_rows;  // the rows not created, under the original header
  records::LogChoice if_log_exists = records::LogChoice::ask;
  // After the first stop request, how long the products in flight may take to finish. Not an
  // option of the command line: tests shorten it.
  std::chrono::milliseconds stop_grace{10000};
};

}  // namespace morv::upload
