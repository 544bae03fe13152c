#include "cli/run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <system_error>

#include "base/console.h"
#include "base/run_aborted.h"
#include "base/signals.h"
#include "base/text.h"
#include "cli/options.h"
#include "cli/product_processor.h"
#include "cli/settings.h"
#include "csv_input/input_file.h"
#include "records/log_lock.h"
#include "records/saved_plan.h"
#include "service/morv_server.h"
#include "service/server_url.h"
#include "undo/undo_run.h"
#include "upload/apply_run.h"
#include "upload/export_run.h"
#include "upload/report.h"

namespace morv::cli {
using base::Console;
using base::RunAborted;

namespace {

// The terminal set up as the options ask (quiet, verbose, where the output goes), once for the
// whole run, with the command line's warnings said first.
Console& prepare_console(const Options& options) {
  Console& console = Console::standard();
  // With the report on stdout, stdout carries nothing else.
  if (options.upload.report == std::string(upload::Report::STDOUT_PATH)) {
    console.move_output_to_err();
  }
  console.set_quiet(options.quiet);
  console.set_verbose(options.verbose);
  for (const std::string& warning : options.warnings) console.print_error(warning);
  return console;
}

// The one place a run's failure is caught: `body`'s exit status, or the status a stop or an
// unforeseen fault ends it with, after its message.
int reported(Console& console, const std::function<int()>& body) {
  try {
    return body();
  } catch (const RunAborted& aborted) {
    console.show_abort(aborted);
    return aborted.status();
  } catch (const std::exception& e) {
    // A fault we did not foresee still ends with a message and status 1, never a crash. Only a
    // RunAborted's message goes before the end a display held back; this one comes after it.
    console.show_held();
    console.print_error(fmt::format("Unexpected error: {}", e.what()));
    return 1;
  }
}

// Takes the service of the run the undo takes first from the journal (one others may write is
// warned of as the options are read).
void take_journal_server(Options& options) {
  const std::optional<std::string> server = undo::journal_server(*options.undo, options.undo_run);
  if (!server) return;
  try {
    (void)service::form_server_url(*server);
  } catch (const std::invalid_argument& e) {
    throw RunAborted(1, fmt::format("Journal {} names a service that is no address ({}); give "
                                    "--server.",
                                    base::printable(*options.undo), e.what()));
  }
  options.server = *server;
  options.server_from_journal = true;
}

// --undo: no input file, the journal names what to undo.
int run_undo(Options& options) {
  Console& console = prepare_console(options);
  return reported(console, [&] {
    // Only read: nothing is asked, nothing sent.
    if (options.undo_list) {
      undo::list_runs(*options.undo, console);
      return 0;
    }
    // One undo of a journal at a time, and no run writing it meanwhile.
    records::LogLock journal_lock(*options.undo);
    // Neither --server nor a profile: the run to undo names its service.
    if (!options.server_given) take_journal_server(options);
    prompt_credentials(options, console);
    if (!options.quiet) print_settings(options, console);
    auto server = make_server(options, console, base::signal_interrupts());
    const upload::UploadCounts counts =
        undo::undo({*options.undo, *server, console, base::signal_interrupts(), options.credentials,
                    options.upload, options.yes, options.undo_run, options.undo_all});
    // A product left alone is an undo not done; a plan only tells of it.
    if (options.upload.plan) return counts.failed > 0 ? 1 : 0;
    return counts.failed + counts.not_sent + counts.conflicts > 0 ? 1 : 0;
  });
}

// --apply: no input file, the plan names what to write.
int run_apply(Options& options) {
  Console& console = prepare_console(options);
  return reported(console, [&] {
    const records::SavedPlan plan = records::read_saved_plan(*options.apply);
    // Neither --server nor a profile: the plan names its service.
    if (!options.server_given) {
      options.server = plan.server;
      options.server_from_journal = true;
    }
    prompt_credentials(options, console);
    if (!options.quiet) print_settings(options, console);
    auto server = make_server(options, console, base::signal_interrupts());
    const upload::UploadCounts counts =
        upload::apply({*options.apply, plan, *server, console, base::signal_interrupts(),
                       options.credentials, options.upload, options.yes});
    return counts.failed + counts.not_sent + counts.unknown + counts.conflicts > 0 ? 1 : 0;
  });
}

// --export: no input file and no resume log; the products come from the service.
int run_export(Options& options) {
  Console& console = prepare_console(options);
  return reported(console, [&] {
    prompt_credentials(options, console);
    if (!options.quiet) print_settings(options, console);
    auto server = make_server(options, console, base::signal_interrupts());
    upload::export_catalogue({*options.export_file, *server, console, base::signal_interrupts(),
                              options.credentials, options.upload, options.delimiter.value_or(','),
                              options.bom, options.columns});
    return 0;
  });
}

}  // namespace

int run(int argc, char** argv) {
  base::install_signal_handlers();
  ParseResult parsed;
  try {
    parsed = parse_command_line(argc, argv);
  } catch (const RunAborted& aborted) {
    // A stop while a secret file's pipe was waited for.
    Console::standard().show_abort(aborted);
    return aborted.status();
  }
  if (!parsed.options) return parsed.exit_status;
  Options& options = *parsed.options;
  if (options.undo) return run_undo(options);
  if (options.apply) return run_apply(options);
  if (options.export_file) return run_export(options);
  Console& console = prepare_console(options);

  // One run per log: a second one stops here, before anything is asked or read. --check and
  // --plan only read the log and take no lock.
  std::unique_ptr<records::LogLock> lock;
  if (!options.check && !options.upload.plan) {
    try {
      lock = std::make_unique<records::LogLock>(resume_log_path(options));
    } catch (const RunAborted& aborted) {
      console.show_abort(aborted);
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

  return reported(console, [&] {
    // --check needs no credentials and sends nothing.
    if (!options.check) {
      prompt_credentials(options, console);
      if (!options.quiet) print_settings(options, console);
    }
    ProductProcessor processor(std::move(file), options, console, base::signal_interrupts());
    if (options.check) return processor.check();
    processor.validate();
    const upload::UploadCounts counts = processor.process(lock.get());
    // A refused row (--keep-going), or one left unfinished, is a failure; --strict also counts
    // a row that existed (or, updating, one not found).
    if (counts.failed > 0 || counts.not_sent > 0 || counts.unknown > 0) return 1;
    if (options.strict && counts.skipped + counts.not_found > 0) return 3;
    return 0;
  });
}

}  // namespace morv::cli
