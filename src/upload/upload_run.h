#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "csv_input/column_plan.h"
#include "csv_input/csv_reader.h"
#include "records/log_lock.h"
#include "records/logged_skus.h"
#include "service/credentials.h"
#include "service/morv_server.h"
#include "upload/input_check.h"
#include "upload/log_membership.h"
#include "upload/product_driver.h"
#include "upload/report.h"
#include "upload/row_order.h"
#include "upload/row_store.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// What the upload phase needs from the run record.
struct UploadJob {
  const csv_input::InputFile& file;
  csv_input::CsvReader& reader;
  service::MorvServer& server;
  base::Console& console;
  const base::Interrupts& interrupts;
  const service::Credentials& credentials;
  const csv_input::ColumnPlan& plan;  // of the header the file was validated with
  const std::string& logfile;
  const UploadSettings& settings;
  const InputCheck& checked;         // what validation saw of the file
  records::LogLock* lock = nullptr;  // the log's, taken when the run started (none in some tests)
  bool yes = false;                  // --yes: the question before deleting is answered
};

// The upload phase: the log path checked, one login, the resume log's decision, the rows not
// yet logged gathered, what an earlier run left unfinished finished, then one product (and its
// extra content) per row, each recorded in the log as it goes; ends with the summary. Failures
// end the run through RunAborted with the log closed and intact, after a line of counts and
// how to continue. Returns what the upload did.
UploadCounts process(const UploadJob& job);

// The rows of the second pass.
struct Gathered {
  RowStore rows;
  RowOrder to_post;                                  // rows whose SKU is not logged, file order
  std::map<std::string, std::size_t> unfinished_of;  // SKU -> row, for the log's unfinished SKUs
  std::size_t logged = 0;                            // rows left out: the log holds their SKUs
  std::string first_logged, last_logged;             // the first and last of them, as logged
};

// The second pass: back past the header, then every row whose SKU the log does not hold
// (`logged`), and the rows of the `unfinished` SKUs (logged or not). A row left out because the log
// holds it is counted in `logged` and reported (when `report` is set). Throws csv_input::ReadFault;
// a stop request ends it with RunAborted::interrupted.
Gathered gather(csv_input::CsvReader& reader, const csv_input::ColumnPlan& plan,
                const LogMembership& logged, const std::unordered_set<std::string>& unfinished,
                const base::Interrupts& interrupts, Report* report);

}  // namespace morv::upload
