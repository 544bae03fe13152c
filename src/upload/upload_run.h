#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "csv_input/column_plan.h"
#include "csv_input/csv_reader.h"
#include "csv_input/row.h"
#include "upload/credentials.h"
#include "upload/morv_server.h"
#include "upload/row_store.h"

namespace morv::upload {

// What the upload phase needs from the run record.
struct UploadJob {
  csv_input::CsvReader& reader;
  MorvServer& server;
  base::Console& console;
  const base::Interrupts& interrupts;
  const Credentials& credentials;
  const csv_input::ColumnPlan& plan;  // of reader's header
  const std::string& logfile;
};

// The upload phase: one login, the resume log's decision, the rows not yet logged gathered, then
// one product (and its extra content) per row, each recorded in the log once created; ends with
// the summary. Failures end the run through RunAborted with the log closed and intact.
void process(const UploadJob& job);

// The second pass: back past the header, then every row whose SKU is not in `posted_keys`, in
// file order.
RowStore gather(csv_input::CsvReader& reader, const std::unordered_set<std::string>& posted_keys);

// The service's refusal of a SKU it already has.
bool is_duplicate_refusal(const Response& response);

}  // namespace morv::upload
