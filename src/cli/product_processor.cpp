#include "cli/product_processor.h"

#include <fmt/format.h>

#include "base/run_aborted.h"
#include "cli/settings.h"
#include "csv_input/kiv.h"
#include "csv_input/validate.h"
#include "upload/upload_run.h"

namespace morv::cli {

using base::RunAborted;

namespace {

bool accepts_fallback(const std::string& answer) {
  return answer == "Y" || answer == "y" || answer == "Yes" || answer == "yes";
}

}  // namespace

ProductProcessor::ProductProcessor(std::unique_ptr<csv_input::InputFile> file,
                                   const Options& options, base::Console& console,
                                   const base::Interrupts& interrupts,
                                   upload::MorvServer::Options server_options)
    : options_(options),
      console_(console),
      interrupts_(interrupts),
      file_(_determine_encoding(std::move(file))),
      server_(std::make_unique<upload::MorvServer>(options.server, console, server_options)) {
  console_.set_verbose(options_.verbose);
  // Until the upload loop says otherwise, a stop request abandons a request at once.
  server_->set_interrupts(interrupts_, 1);
  vlog("Setting server to " + server_->server_url());
  logfile_ = resume_log_path(options_);
}

std::unique_ptr<csv_input::InputFile> ProductProcessor::_determine_encoding(
    std::unique_ptr<csv_input::InputFile> file) {
  bool too_long = false;
  std::string first_line = file->first_line_bytes(&too_long);
  if (too_long) {
    console_.print_error(fmt::format(
        "The first line of {} is longer than 64 MiB; it cannot be a CSV header. Please check the "
        "file.",
        file->path()));
    throw RunAborted(1);
  }
  if (csv_input::is_valid_utf8(first_line)) {
    file->rewind();
    return file;
  }
  console_.print_error(
      "File could not be decoded as UTF-8. Chinese/Hindu might not be parsed correctly if you "
      "continue");
  if (!accepts_fallback(console_.prompt("Continue? (Y/N)"))) throw RunAborted(0);
  return csv_input::InputFile::open(file->path(), csv_input::Encoding::latin1);
}

void ProductProcessor::validate() {
  reader_ = csv_input::validate(*file_, console_, interrupts_);
}

void ProductProcessor::process() {
  kiv_fields_ = csv_input::kiv_fields(reader_->fieldnames());
  upload::UploadJob job{*reader_,          *server_,   console_, interrupts_,
                        options_.credentials, kiv_fields_, logfile_};
  upload::process(job);
}

}  // namespace morv::cli
