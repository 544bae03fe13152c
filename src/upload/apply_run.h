#pragma once

#include <string>

#include "base/console.h"
#include "base/interrupts.h"
#include "records/saved_plan.h"
#include "service/credentials.h"
#include "service/morv_server.h"
#include "upload/upload_counts.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// What an apply needs from the command line.
struct ApplyJob {
  const std::string& plan_path;
  const records::SavedPlan& plan;  // read from plan_path
  service::MorvServer& server;
  base::Console& console;
  const base::Interrupts& interrupts;
  const service::Credentials& credentials;
  const UploadSettings& settings;  // jobs, report, journal, lookup
  bool yes = false;                // no question before the writes
};

// --apply: makes exactly the saved plan's writes and no others. Refuses a service other than
// the plan's (status 1, before anything is sent), locks the plan's resume log, logs in, reads
// every write's product again and judges each member and the extra content on its own (see
// ApplyAction), shows the counts and asks before writing (unless `yes`; end of input or any
// answer but y: nothing written, status 0), then writes what is still to be written, journaled
// like an update run's changes (in settings.journal, or the plan's path with .journal added)
// and creates recorded in the plan's resume log. A product that holds neither the plan's before
// nor its after is a conflict, left alone and reported. So an apply that stopped half way is
// finished by applying again, and applied again once finished it writes nothing. A stop or a
// failure ends it through RunAborted like an update run's. Returns what it did.
UploadCounts apply(const ApplyJob& job);

// Where an apply of the plan at `plan_path` journals its changes by default.
std::string default_apply_journal(const std::string& plan_path);

}  // namespace morv::upload
