#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "csv_input/csv_reader.h"
#include "csv_input/input_file.h"
#include "upload/morv_server.h"

namespace morv::cli {

// The state of one run and its two phases: `validate` (the first pass over the input) and
// `process` (login, resume log, the upload). Owns the input, the record reader and the client.
class ProductProcessor {
 public:
  // Runs the encoding test (may end the run with status 0), makes the server client and
  // settles the resume log's path.
  ProductProcessor(std::unique_ptr<csv_input::InputFile> file,
                   const std::optional<std::string>& logfile, const std::string& server,
                   std::optional<std::string> password, std::optional<std::string> user,
                   std::optional<std::string> token, bool verbose, Console& console,
                   upload::MorvServer::Options server_options = {});

  // Refuses a faulty file (messages, RunAborted(1)); otherwise leaves the reader ready.
  void validate();
  // Logs in, settles the resume log and posts every row not yet logged.
  void process();

  const csv_input::InputFile& file() const { return *file_; }
  const std::string& logfile() const { return logfile_; }
  const upload::MorvServer& server() const { return *server_; }

 private:
  std::unique_ptr<csv_input::InputFile> _determine_encoding(
      std::unique_ptr<csv_input::InputFile> file);
  void vlog(const std::string& text) { console_.vlog(text); }

  Console& console_;
  std::unique_ptr<csv_input::InputFile> file_;
  std::unique_ptr<csv_input::CsvReader> reader_;
  std::optional<std::string> token_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  bool verbose_;
  std::vector<std::string> kiv_fields_;
  std::unique_ptr<upload::MorvServer> server_;
  std::string logfile_;
};

}  // namespace morv::cli
