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
  std::optional<std::string> run;          // the run to undo; none: the latest not yet undone
  bool all = false;                        // every run not yet undone, latest first
};

// The service of the run an undo of the journal at `path` would take first (`run`, or the
// latest not yet undone); nullopt when there is none. A journal that cannot be read:
// RunAborted(1).
std::optional<std::string> journal_server(const std::string& path,
                                          const std::optional<std::string>& run);

// --list: the runs of the journal at `path` on the console, one line each (its id, when it ran,
// the service, how many products it updated and created, whether it is undone), latest last;
// nothing is sent or changed. A journal that cannot be read: RunAborted(1).
void list_runs(const std::string& path, base::Console& console);

// Undo, a run at a time: reads the journal, takes the run to undo (`run`, or the latest not yet
// undone; with `all` each not yet undone, latest first), refuses a service other than the
// run's (status 1, before anything is sent), logs in, and for each run looks its products up
// and decides what to do with each, shows the counts and asks before changing anything (unless
// `yes`; a plan stops there). Then every product the run updated that still holds what it wrote
// gets what it held before the run back, part by part, and every product it created that still
// holds what it wrote is deleted and forgotten by the resume log; a product changed since by
// somebody else is left alone and reported as a conflict. When every product of the run is
// back, the journal records the run as undone; a run left with conflicts stays the latest until
// they are settled (the undo says so, and --all stops there). Run again, it finds nothing to
// do. Failures end the run through RunAborted like an upload's. Returns what it did.
upload::UploadCounts undo(const UndoJob& job);

}  // namespace morv::undo
