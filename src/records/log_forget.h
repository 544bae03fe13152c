#pragma once

#include <set>
#include <string>

#include "records/log_lock.h"

namespace morv::records {

// Takes `skus` out of the resume log `lock` holds (its "posted_skus" and "unfinished"), so that
// a later run creates those products again: the whole file is replaced (a temporary in its
// folder, flushed, renamed over it, the lock carried along), so the path holds the old log or
// the new one, never a part. No log there, or none of the SKUs in it: nothing is written. A file
// that is not a resume log, or that cannot be read or written: RunAborted(1) naming it and why.
void forget_in_log(LogLock& lock, const std::set<std::string>& skus);

}  // namespace morv::records
