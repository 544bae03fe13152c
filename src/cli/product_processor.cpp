/*
 * Takes one CSV file from the test of its encoding to either a check or an upload. The constructor
 * settles the encoding and may swap the opened file for a second one read as ISO-8859-1. After
 * that `check` stands alone, while `process` needs `validate` first, because it uses the reader,
 * the column plan and the file's snapshot stored there. A run that cannot go on is stopped by
 * throwing RunAborted with the exit status.
 */
#include "cli/product_processor.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/run_aborted.h"
#include "cli/settings.h"
#include "csv_input/encoding_scan.h"
#include "csv_input/kiv.h"
#include "csv_input/member_listing.h"
#include "csv_input/row_check.h"
#include "csv_input/validate.h"
#include "records/log_decision.h"
#include "upload/console_screen.h"
#include "upload/log_membership.h"
#include "upload/upload_run.h"

namespace morv::cli {

using base::RunAborted;

namespace {

// Just these four spellings agree; an empty answer or "YES" counts as a no.
bool accepts_fallback(const std::string& answer) {
  return answer == "Y" || answer == "y" || answer == "Yes" || answer == "yes";
}

// How the command line asks the file to be read; refusals name the option that helps.
csv_input::ReadOptions read_options(const Options& options) {
  // Shared by `validate` and `check`, so that both read the header under the same rules.
  csv_input::ReadOptions read;
  read.delimiter = options.delimiter;
  read.renames = options.columns;
  read.decimal_comma = options.decimal_comma;
  read.hints = true;
  // A file that creates nothing needs no names.
  const bool creates = options.upload.existing == upload::ExistingRows::skip ||
                       options.upload.missing == upload::MissingRows::create;
  // Updating existing rows without creating missing ones needs the SKU alone; skipping existing
  // rows, or updating with `create`, can make products and so needs all mandatory fields.
  read.mandatory = creates ? csv_input::MANDATORY_FIELDS : csv_input::SKU_ONLY;
  return read;
}

}  // namespace

// Members are initialised in the order the class declares them. `file_` must stay behind
// `options_`, `console_` and `interrupts_`, which the encoding test uses, and ahead of `server_`,
// so that a refused file ends the run before a client is made.
ProductProcessor::ProductProcessor(std::unique_ptr<csv_input::InputFile> file,
                                   const Options& options, base::Console& console,
                                   const base::Interrupts& interrupts,
                                   service::MorvServer::Options server_options)
    : options_(options),
      console_(console),
      interrupts_(interrupts),
      file_(_determine_encoding(std::move(file))),
      server_(make_server(options, console, interrupts, std::move(server_options))) {
  logfile_ = resume_log_path(options_);
}

// Gives back the same file, rewound, when it passes as UTF-8, or a newly opened one read as
// ISO-8859-1; every other way out is a RunAborted.
std::unique_ptr<csv_input::InputFile> ProductProcessor::_determine_encoding(
    std::unique_ptr<csv_input::InputFile> file) {
  bool too_long = false;
  std::string first_line = file->first_line_bytes(&too_long);
  if (too_long) {
    throw RunAborted(1, fmt::format("The first line of {} is longer than 64 MiB; it cannot be a "
                                    "CSV header. Please check the file.",
                                    file->path()));
  }
  // --latin1 yes asks of the whole file what the question asks of the first line.
  const bool latin1_yes = options_.latin1.value_or(false);
  // Stays empty unless --latin1 is yes; the first line alone then decides, and `mixed` is not
  // asked.
  std::optional<csv_input::EncodingScan> scan;
  if (latin1_yes) scan = scan_encoding(*file);
  if (scan ? scan->utf8() : csv_input::is_valid_utf8(first_line)) {
    // The test has already read from the file, so the reader must be put back at the header.
    file->rewind();
    return file;
  }
  // A question --latin1 answered is not shown in a quiet run.
  if (!(options_.latin1 && console_.quiet())) {
    console_.print_error(
        "File could not be decoded as UTF-8. Chinese/Hindu might not be parsed correctly if you "
        "continue");
  }
  // --latin1 answers the question for runs without a person.
  const bool go_on =
      options_.latin1
          ? *options_.latin1
          : accepts_fallback(console_.prompt(
                "Continue? (Y/N)", "Add --latin1 yes|no to answer it without a terminal."));
  // Declining, by answer or by --latin1 no, is a choice and not a failure: status 0.
  if (!go_on) throw RunAborted(0);
  if (scan && scan->mixed()) {
    // Read as ISO-8859-1, the UTF-8 text would be garbled; read as UTF-8, the rest cannot be.
    throw RunAborted(1, fmt::format("{} cannot be read in one encoding: line {} is not UTF-8, but "
                                    "line {} holds UTF-8 text. Please save the file in one "
                                    "encoding.",
                                    file->path(), line_of(*file, *scan->first_not_utf8),
                                    line_of(*file, *scan->first_multibyte)));
  }
  // Opened again by its path: it must still be the file whose first line was looked at.
  const upload::InputCheck seen{file->identity(), std::nullopt};
  std::unique_ptr<csv_input::InputFile> latin1;
  try {
    latin1 = csv_input::InputFile::open(file->path(), csv_input::Encoding::latin1);
  } catch (const std::exception& error) {
    throw RunAborted(1, fmt::format("Could not open {} again: {}", file->path(), error.what()));
  }
  // The question can wait for any length of time, and the path may name another file by then, one
  // whose first line was not tested.
  if (upload::input_change(*latin1, seen, false)) {
    throw RunAborted(1, fmt::format("{} changed while the question was asked; nothing was sent. "
                                    "Run the command again.",
                                    file->path()));
  }
  return latin1;
}

// Only a read error is turned into a RunAborted; an exception of another kind passes through as it
// is.
csv_input::EncodingScan ProductProcessor::scan_encoding(csv_input::InputFile& file) {
  try {
    return csv_input::scan_encoding(file, interrupts_);
  } catch (const std::system_error& error) {
    throw RunAborted(1, csv_input::read_failure(file, error));
  }
}

std::size_t ProductProcessor::line_of(csv_input::InputFile& file, std::uint64_t offset) {
  try {
    return csv_input::line_at(file, offset);
  } catch (const std::system_error& error) {
    throw RunAborted(1, csv_input::read_failure(file, error));
  }
}

// The reader and plan come from the same header and are stored together. The snapshot is taken
// once the pass is over, and `process` hands it to the upload.
void ProductProcessor::validate() {
  auto validated = csv_input::validate(*file_, console_, interrupts_, read_options(options_));
  reader_ = std::move(validated.reader);
  plan_ = std::move(validated.plan);
  checked_ = upload::InputCheck::of(*file_);
}

// Uses local results throughout, so it neither needs `validate` nor leaves anything for `process`.
int ProductProcessor::check() {
  console_.vlog("Checking the whole file; nothing is sent");
  csv_input::ValidatedFile validated =
      csv_input::check_header(*file_, console_, read_options(options_));

  const records::LogInspection log = records::inspect_log(logfile_);
  upload::ConsoleScreen screen(console_);
  // Kept for the end rather than returned at once, so that a bad log does not hide the faults of
  // the rows.
  const bool log_passes = records::log_passes_check(log, logfile_, screen);

  csv_input::RowCheckOptions options;
  options.faults = csv_input::RowCheckOptions::Faults::collect_all;
  options.hints = true;
  const upload::LogMembership logged(log.posted(), file_->encoding());
  if (!logged.empty()) {
    // Holds `logged` by reference, so `logged` has to live until `check_rows` returns. With
    // nothing logged no callback is set.
    options.logged = [&logged](std::string_view sku) { return logged.holds(sku); };
  }
  const csv_input::RowsCheck rows =
      csv_input::check_rows(validated, *file_, console_, interrupts_, options);
  console_.line(fmt::format("Rows: {}", rows.rows));
  // An update run looks every row up, whatever the log holds: what it then does, only the
  // service can tell.
  const bool update = options_.upload.existing == upload::ExistingRows::update;
  if (update) {
    console_.line(fmt::format("Rows to look up: {}", rows.rows));
  } else {
    // With 10 rows of which 3 are logged, this says 7; an update run would say 10 to look up.
    console_.line(fmt::format("Products to create: {}", rows.rows - rows.logged));
  }
  if (log.state == records::LogInspection::State::log) {
    if (!update) console_.line(fmt::format("Rows already in the resume log: {}", rows.logged));
    if (const std::size_t unfinished = log.unfinished_count(); unfinished > 0) {
      console_.line(fmt::format("Products left unfinished in the resume log: {}", unfinished));
    }
  }
  const auto& kiv = validated.plan.kiv_fields();
  std::string kiv_names;
  // The first name opens the bracket and the next line closes it: two columns a and b give "KIV
  // columns: 2 (a, b)", none gives "KIV columns: 0".
  for (const auto& name : kiv) kiv_names += (kiv_names.empty() ? " (" : ", ") + name;
  console_.line(fmt::format("KIV columns: {}{}", kiv.size(), kiv.empty() ? "" : kiv_names + ")"));
  for (const std::string& line :
       csv_input::member_lines(validated.reader->header(), validated.plan)) {
    console_.line(line);
  }
  // The log counts as much as the rows: either one failing gives status 1.
  if (rows.passes() && log_passes) {
    console_.print_success("The file passes the check.");
    return 0;
  }
  console_.print_error("The file does not pass the check.");
  return 1;
}

// `reader_` is null until `validate` has run and is dereferenced here. `lock` is null for --plan.
// The job is filled by position, so a change to the order of its fields must be followed here.
upload::UploadCounts ProductProcessor::process(records::LogLock* lock) {
  upload::UploadJob job{
      *file_, *reader_, *server_,        console_, interrupts_, options_.credentials,
      plan_,  logfile_, options_.upload, checked_, lock,        options_.yes};
  return upload::process(job);
}

}  // namespace morv::cli
