#include "cli/run.h"

#include <fmt/format.h>

#include <iostream>
#include <system_error>

#include "base/console.h"
#include "base/run_aborted.h"
#include "base/signals.h"
#include "cli/options.h"
#include "cli/product_processor.h"
#include "cli/settings.h"
#include "csv_input/input_file.h"
#include "upload/log_lock.h"

namespace morv::cli {
using base::Console;
using base::RunAborted;

int run(int argc, char** argv) {
  base::install_signal_handlers();
  ParseResult parsed = parse_command_line(argc, argv);
  if (!parsed.options) return parsed.exit_status;
  Options& options = *parsed.options;
  Console& console = Console::standard();

  // One run per log: a second one stops here, before anything is asked or read. --check only
  // reads the log and takes no lock.
  std::unique_ptr<upload::LogLock> lock;
  if (!options.check) {
    try {
      lock = std::make_unique<upload::LogLock>(resume_log_path(options), console);
    } catch (const RunAborted& aborted) {
      return aborted.status();
    }
  }

  // The input is opened while the command line is read: a path that cannot be opened is a
  // usage error, before anything is asked or shown.
  std::unique_ptr<csv_input::InputFile> file;
  try {
    file = csv_input::InputFile::open(options.csv);
  } catch (const csv_input::NotRegularFile&) {
    return usage_error(fmt::format(
        "cannot read {}: not a regular file (a pipe or a device cannot be checked and then read "
        "again)",
        options.csv));
  } catch (const std::system_error& e) {
    return usage_error(fmt::format("cannot open {}: {}", options.csv, e.code().message()));
  }

  try {
    // --check needs no credentials and sends nothing.
    if (!options.check) {
      prompt_credentials(options, console);
      print_settings(options, console);
    }
    ProductProcessor processor(std::move(file), options, console, base::signal_interrupts());
    if (options.check) return processor.check();
    processor.validate();
    const upload::UploadCounts counts = processor.process(*lock);
    // A refused row (--keep-going) is a failure; --strict also counts a row that existed.
    if (counts.failed > 0) return 1;
    if (options.strict && counts.skipped > 0) return 3;
    return 0;
  } catch (const RunAborted& aborted) {
    if (!aborted.reported()) console.print_error("Interrupted.");
    return aborted.status();
  } catch (const std::exception& e) {
    // A fault we did not foresee still ends with a message and status 1, never a crash.
    console.print_error(fmt::format("Unexpected error: {}", e.what()));
    return 1;
  }
}

}  // namespace morv::cli
