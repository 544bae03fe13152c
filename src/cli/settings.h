#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/console.h"
#include "cli/options.h"
#include "service/morv_server.h"

namespace morv::cli {

// One line of the settings summary: a tab, the label left-justified in 21 columns, the value.
std::string settings_line(std::string_view label, std::string_view value);

// Asks for what is missing: with no token, the e-mail when the user is missing or empty, then
// the password (hidden) when it is missing or empty. With a token nothing is asked.
void prompt_credentials(Options& options, base::Console& console);

// The block of settings shown before the run starts (with a line naming the profile when there
// is one): the plain run's five lines, then one per setting an option changed (option_settings),
// its value wrapped within the console's width.
void print_settings(const Options& options, base::Console& console);

// The resume log's path: --logfile when given; else, with a profile's log folder, the input's
// file name plus ".log" in that folder; else the input path as typed plus ".log".
std::string resume_log_path(const Options& options);

// The server client for the command line's --server, --jobs and --cacert (over `limits`, which
// tests shorten), its stop requests watched (a request is abandoned at the first until the
// product loop says otherwise), and the trace's lines on where it goes: the server's URL, the
// proxy and the certificate authorities added (shown when the console is verbose). Throws like
// MorvServer's constructor.
std::unique_ptr<service::MorvServer> make_server(const Options& options, base::Console& console,
                                                 const base::Interrupts& interrupts,
                                                 service::MorvServerOptions limits = {});

}  // namespace morv::cli
