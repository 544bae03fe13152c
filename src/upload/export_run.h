#pragma once

#include <cstddef>
#include <string>

#include "base/console.h"
#include "base/interrupts.h"
#include "csv_input/column_renames.h"
#include "service/credentials.h"
#include "service/morv_server.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// What an export needs from the command line.
struct ExportJob {
  const std::string& path;  // the file to write
  service::MorvServer& server;
  base::Console& console;
  const base::Interrupts& interrupts;
  const service::Credentials& credentials;
  const UploadSettings& settings;  // report, stop grace
  char delimiter = ',';
  bool bom = false;  // the file begins with a UTF-8 byte-order mark
  // The renames the file is to be imported with (a profile's columns): see ExportTable.
  csv_input::ColumnRenames renames = {};
};

// --export: logs in, reads the catalogue's listing a page at a time (each page's products
// spooled as rows, see ExportTable) while the progress display counts products and pages,
// then writes the file whole through a temporary that takes its name, and with --report a line
// per product (outcome "exported", its row in the file). Then one warning line for each kind of
// value that would not come back the same way (ExportFindings), the listing's own findings, and
// the closing line. A stop request or a failure of the listing ends the run through RunAborted
// (the stop's status, or 1) saying how many products it had read, with nothing written to the
// file and no temporary left. Returns how many products were exported.
std::size_t export_catalogue(const ExportJob& job);

}  // namespace morv::upload
