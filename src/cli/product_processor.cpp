#include "cli/product_processor.h"

#include "cli/run_aborted.h"
#include "csv_input/validate.h"
#include "upload/upload_run.h"

namespace morv::cli {
namespace {

bool accepts_fallback(const std::string& answer) {
  return answer == "Y" || answer == "y" || answer == "Yes" || answer == "yes";
}

}  // namespace

ProductProcessor::ProductProcessor(std::unique_ptr<csv_input::InputFile> file,
                                   const std::optional<std::string>& logfile,
                                   const std::string& server, std::optional<std::string> password,
                                   std::optional<std::string> user,
                                   std::optional<std::string> token, bool verbose,
                                   Console& console, upload::MorvServer::Options server_options)
    : console_(console),
      file_(_determine_encoding(std::move(file))),
      token_(std::move(token)),
      user_(std::move(user)),
      password_(std::move(password)),
      verbose_(verbose),
      server_(std::make_unique<upload::MorvServer>(server, console, server_options)) {
  console_.set_verbose(verbose_);
  vlog("Setting server to " + server_->server_url());
  logfile_ = logfile ? *logfile : file_->path() + ".log";
}

std::unique_ptr<csv_input::InputFile> ProductProcessor::_determine_encoding(
    std::unique_ptr<csv_input::InputFile> file) {
  if (csv_input::is_valid_utf8(file->first_line_bytes())) {
    file->rewind();
    return file;
  }
  console_.print_error(
      "File could not be decoded as UTF-8. Chinese/Hindu might not be parsed correctly if you "
      "continue");
  if (!accepts_fallback(console_.prompt("Continue? (Y/N)"))) throw RunAborted(0);
  return csv_input::InputFile::open(file->path(), csv_input::Encoding::latin1);
}

void ProductProcessor::validate() { reader_ = csv_input::validate(*file_, console_); }

void ProductProcessor::process() {
  upload::UploadJob job{*reader_, *server_,  console_, kiv_fields_,
                        token_,   user_,     password_, logfile_};
  upload::process(job);
}

}  // namespace morv::cli
