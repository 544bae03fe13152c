/*
 * Registers --export and --bom with CLI11 and, once the command line is parsed, judges whether
 * they can stand beside what else was given. The check needs both sides of the parse: `app` tells
 * which options were typed, `options` holds their values. It goes from the plain misuses to the
 * path itself and returns the message of the first rule broken, so later rules may rely on earlier
 * ones.
 */
#include "cli/export_options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <vector>

#include "base/text.h"
#include "cli/output_files.h"
#include "upload/report.h"

namespace morv::cli {
namespace {

// What an export reads of the command line; every other option has no meaning for it.
const std::set<std::string> EXPORT_READS = {
    "--export", "--bom",           "--server",     "--user",    "--password",
    "--token",  "--password-file", "--token-file", "--profile", "--delimiter",
    "--quiet",  "--verbose",       "--report",     "--cacert"};

// The size test comes first: for a text shorter than the suffix the unsigned subtraction would
// wrap. Case counts, so "a.CSV" does not end in ".csv".
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void add_export_options(CLI::App& app, Options& options) {
  app.add_option("--export", options.export_file,
                 "Writes every product of the service to FILE in the import's format, to edit in "
                 "a spreadsheet or keep before an import, and load back (no CSV file then)")
      ->option_text("FILE.csv");
  app.add_flag("--bom", options.bom,
               "With --export, begins the file with a UTF-8 byte-order mark, which some "
               "spreadsheets need to read it as UTF-8");
}

std::optional<std::string> export_problem(const CLI::App& app, const Options& options) {
  if (!options.export_file) {
    if (options.bom) return std::string("--bom needs --export");
    return std::nullopt;
  }
  if (!options.csv.empty()) {
    return std::string("--export takes no CSV file: the products come from the service");
  }
  // A positional has no long name and is skipped, which also keeps front() off an empty list. Only
  // the first long name is looked up, and an option missing from EXPORT_READS is refused, so a new
  // option that an export reads must be added there.
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() == 0 || option->get_lnames().empty()) continue;
    const std::string name = "--" + option->get_lnames().front();
    if (EXPORT_READS.count(name) == 0) return fmt::format("{} cannot be used with --export", name);
  }
  const std::string& path = *options.export_file;
  const std::string shown = base::printable(path);
  if (!ends_with(path, ".csv")) {
    return fmt::format("--export {}: the name must end in .csv, the only files the import reads",
                       shown);
  }
  struct stat st {};
  // A path that cannot be examined, such as a file not there yet, passes here. stat follows
  // symbolic links, so a link to a regular file passes too.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fmt::format("--export {} is not a regular file; choose another path", shown);
  }
  std::vector<OutputFile> outputs = {{"--export", path, true}};
  if (options.upload.report && *options.upload.report != upload::Report::STDOUT_PATH) {
    outputs.push_back({"--report", *options.upload.report});
  }
  return output_clash(outputs);
}

}  // namespace morv::cli
