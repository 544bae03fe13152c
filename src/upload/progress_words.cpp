/*
 * Chooses the verb and tallies of a run's progress display from its settings, and maps a row's
 * outcome to the tally it counts in. The two functions are tied by position: the number
 * progress_tally returns is an index into the tallies progress_words returns, so a change to one
 * list needs the same change in the other.
 */
#include "upload/progress_words.h"

namespace morv::upload {

namespace {

bool updating(const UploadSettings& settings) { return settings.existing == ExistingRows::update; }

bool naming_not_found(const UploadSettings& settings) {
  return updating(settings) && settings.missing == MissingRows::skip;
}

}  // namespace

base::ProgressWords progress_words(const UploadSettings& settings) {
  base::ProgressWords words;
  if (settings.plan) {
    words.verb = "Looked up";
    words.tallies = updating(settings)
                        ? std::vector<std::string>{"to create", "to update", "unchanged"}
                        : std::vector<std::string>{"to create", "skipped"};
  } else if (updating(settings)) {
    words.verb = "Processed";
    words.tallies = {"created", "updated", "unchanged"};
  }
  // Appended after the three tallies of an updating run, so its index is 3 in a plan and in a real
  // run alike.
  if (naming_not_found(settings)) words.tallies.push_back("not found");
  return words;
}

std::optional<std::size_t> progress_tally(const UploadSettings& settings, RowOutcome outcome) {
  const std::optional<std::size_t> not_found =
      naming_not_found(settings) ? std::optional<std::size_t>(3) : std::nullopt;
  if (settings.plan) {
    switch (outcome) {
      case RowOutcome::would_create:
        return 0;
      case RowOutcome::would_update:
        return 1;
      case RowOutcome::unchanged:
        return 2;
      case RowOutcome::exists:
        // A create plan has "skipped" second, hence 1; an updating plan has "to update" there, so
        // the row counts in no tally.
        return updating(settings) ? std::nullopt : std::optional<std::size_t>(1);
      case RowOutcome::not_found:
        return not_found;
      default:
        return std::nullopt;
    }
  }
  if (!updating(settings)) {
    return outcome == RowOutcome::exists ? std::optional<std::size_t>(0) : std::nullopt;
  }
  switch (outcome) {
    case RowOutcome::created:
      return 0;
    case RowOutcome::updated:
      return 1;
    case RowOutcome::unchanged:
      return 2;
    case RowOutcome::not_found:
      return not_found;
    default:
      return std::nullopt;
  }
}

}  // namespace morv::upload
