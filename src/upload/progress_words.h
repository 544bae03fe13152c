#pragma once

#include <cstddef>
#include <optional>

#include "base/progress.h"
#include "upload/report.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// What a run's progress display says of the rows it takes: a create run posts them ("Posted N
// of M products, S skipped"), a plan only looks them up, an update run processes them and
// counts what it created, updated and found unchanged, so no line says products were posted or
// skipped that were not.
base::ProgressWords progress_words(const UploadSettings& settings);

// The tally of progress_words(settings) a row with `outcome` counts in; nullopt: none.
std::optional<std::size_t> progress_tally(const UploadSettings& settings, RowOutcome outcome);

}  // namespace morv::upload
