#pragma once

#include <string>

#include "base/console.h"
#include "base/interrupts.h"
#include "service/credentials.h"
#include "service/morv_server.h"
#include "upload/upload_counts.h"
#include "upload/upload_settings.h"

namespace morv::undo {

// What an undo needs from the command line.
struct UndoJob {
  const std::string& journal;  // the undo journal of the runs to undo
  service::MorvServer& server;
  base::Console& console;
  const base::Interrupts& interrupts;
  const service::Credentials& credentials;
  const upload::UploadSettings& settings;  // jobs, keep_going, report, plan
  bool yes = false;                        // no question before the changes
};

// Undo: reads the journal, refuses a service other than every journaled run's (status 1,
// before anything is sent), logs in, looks every journaled product up and decides what to do
// with it, shows the counts and asks before changing anything (unless `yes`; a plan stops
// there). Then every updated product that still holds what the runs wrote gets its earliest
// recorded values back, and every product the runs created that still holds what they wrote is
// deleted and forgotten by the resume log; a product changed since by somebody else is left
// alone and reported as a conflict. Run again, it finds nothing to do. Failures end the run
// through RunAborted like an upload's. Returns what it did.
upload::UploadCounts undo(const UndoJob& job);

}  // namespace morv::undo
