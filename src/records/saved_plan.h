#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/journal.h"

namespace morv::records {

// A plan saved for review and applied later (--plan --save-plan, --apply): JSON Lines in the
// journal's schema, plain ASCII. The first line says what the plan was made of,
//   {"plan":"3f9a2c1e","server":"https://api.morv.example","input":"prices.csv",
//    "digest":"<32 hex digits>","log":"/abs/prices.csv.log","options":{...},
//    "time":"2024-05-01T12:00:00Z"}
// and each line after it is one write, as the journal writes a change: "create" (after: the
// product as it would be sent, kiv_after its extra content), "update" (before and after of each
// member it changes, kiv_before and kiv_after when the extra content changes) or "delete"
// (before and kiv_before: the product's whole state).
struct SavedPlan {
  std::string id;
  std::string server;  // the service's base URL as used (never credentials)
  std::string input;   // the input file, as given
  std::string digest;  // of the input's bytes, as the run checked them
  std::string log;     // the resume log's path, absolute
  nlohmann::ordered_json options = nlohmann::ordered_json::object();  // what the run chose
  std::string time;  // when the plan was made (UTC)
  std::vector<JournalEntry> writes;
};

// Writes `plan` to `path` whole: a temporary file beside it, made durable and renamed over it,
// so the path holds a complete plan or what it held before. Failure: RunAborted(1) naming the
// path and the reason.
void write_saved_plan(const std::string& path, const SavedPlan& plan);

// Reads the plan at `path`. A file that cannot be read, a first line that is not a plan's, or
// a later line that is not a write (an empty line, a line cut short): RunAborted(1) naming the
// file (and the line).
SavedPlan read_saved_plan(const std::string& path);

}  // namespace morv::records
