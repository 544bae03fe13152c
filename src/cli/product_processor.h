#pragma once

#include <memory>
#include <string>

#include "base/console.h"
#include "base/interrupts.h"
#include "cli/options.h"
#include "csv_input/column_plan.h"
#include "csv_input/csv_reader.h"
#include "csv_input/encoding_scan.h"
#include "csv_input/input_file.h"
#include "records/log_lock.h"
#include "service/morv_server.h"
#include "upload/input_check.h"
#include "upload/upload_counts.h"

namespace morv::cli {

// The state of one run and its two phases: `validate` (the first pass over the input) and
// `process` (login, resume log, the upload). Owns the input, the record reader and the client;
// the command line's settings (credentials, verbose, log path as given) are read from `options`,
// which must outlive it.
class ProductProcessor {
 public:
  // Runs the encoding test (may end the run with status 0), makes the server client and
  // settles the resume log's path. The test looks at the first line; with --latin1 yes, at the
  // whole file, which is then read as ISO-8859-1 when any of it is not UTF-8, and refused
  // (status 1) when it holds UTF-8 text besides.
  ProductProcessor(std::unique_ptr<csv_input::InputFile> file, const Options& options,
                   base::Console& console, const base::Interrupts& interrupts,
                   service::MorvServer::Options server_options = {});

  // Refuses a faulty file (messages, RunAborted(1)); otherwise leaves the reader ready.
  void validate();
  // --check: every fault of the file in one pass, the resume log only read, then a summary;
  // nothing is sent. 0 when a run would get past validation and the log, 1 otherwise.
  int check();
  // Logs in, settles the resume log (held by `lock`, which the run took at its start; none for
  // a plan, which only reads it) and posts every row not yet logged; what the upload did.
  upload::UploadCounts process(records::LogLock* lock);

 private:
  std::unique_ptr<csv_input::InputFile> _determine_encoding(
      std::unique_ptr<csv_input::InputFile> file);
  // The encoding scan and a line number for its message; a read error ends the run
  // (RunAborted(1) naming the file and the reason).
  csv_input::EncodingScan scan_encoding(csv_input::InputFile& file);
  std::size_t line_of(csv_input::InputFile& file, std::uint64_t offset);
  void vlog(const std::string& text) { console_.vlog(text); }

  const Options& options_;
  base::Console& console_;
  const base::Interrupts& interrupts_;
  std::unique_ptr<csv_input::InputFile> file_;
  std::unique_ptr<csv_input::CsvReader> reader_;
  csv_input::ColumnPlan plan_;  // of reader_'s header, from the validation
  upload::InputCheck checked_;  // what validation saw of the file
  std::unique_ptr<service::MorvServer> server_;
  std::string logfile_;
};

}  // namespace morv::cli
