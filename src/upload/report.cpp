/*
 * Writes the per-row report as CSV or JSON Lines. The constructor settles the format from the
 * path, opens the output and, for CSV, writes the header; after that each call of write formats
 * one result and passes it to write_bytes. Both formats take the outcome's word from outcome_name,
 * and a failed open or write ends the run by throwing RunAborted.
 */
#include "upload/report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/run_aborted.h"

namespace morv::upload {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size check comes first because a path shorter than the suffix would wrap the subtraction,
  // and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A CSV field: quoted when it holds a comma, a quote or a line break; a quote inside doubled.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  // For example, a"b becomes "a""b" with its outer quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

// Two outcomes, deleted and absent_deleted, share the word "deleted", so the word alone does not
// lead back to one enumerator. The empty string is reached only by a value outside the
// enumerators.
const char* outcome_name(RowOutcome outcome) {
  switch (outcome) {
    case RowOutcome::created:
      return "created";
    case RowOutcome::exists:
      return "exists";
    case RowOutcome::logged:
      return "logged";
    case RowOutcome::failed:
      return "failed";
    case RowOutcome::not_sent:
      return "not-sent";
    case RowOutcome::unknown:
      return "unknown";
    case RowOutcome::updated:
      return "updated";
    case RowOutcome::unchanged:
      return "unchanged";
    case RowOutcome::not_found:
      return "not-found";
    case RowOutcome::would_create:
      return "would-create";
    case RowOutcome::would_update:
      return "would-update";
    case RowOutcome::restored:
      return "restored";
    case RowOutcome::deleted:
      return "deleted";
    case RowOutcome::conflict:
      return "conflict";
    case RowOutcome::exported:
      return "exported";
    case RowOutcome::applied:
      return "applied";
    case RowOutcome::absent:
      return "absent";
    case RowOutcome::absent_deleted:
      return "deleted";
    case RowOutcome::recreated:
      return "recreated";
    case RowOutcome::already_applied:
      return "already-applied";
    case RowOutcome::already_undone:
      return "already-undone";
  }
  return "";
}

Report::Report(std::string path, bool changes, const base::PeerWait& wait)
    : path_(std::move(path)), csv_(ends_with(path_, ".csv")), changes_(changes) {
  // csv_ was already set from the original "-", which gives JSON Lines. From here path_ serves
  // only error messages, which then read "Could not write report to standard output: ...". owned_
  // stays unset, as the descriptor is not the report's own.
  if (path_ == STDOUT_PATH) {
    // The console's lines go to stderr meanwhile, so these are stdout's only bytes.
    path_ = "to standard output";
    fd_ = STDOUT_FILENO;
    return;
  }
  // A pipe a user reads the lines from (>(...), a FIFO) is waited for, never silently.
  if (const std::error_code error =
          base::open_for_writing(path_, O_CREAT | O_TRUNC, 0666, wait, owned_)) {
    // A stop request during the wait for a reader also arrives as an error code; it ends the run
    // with the interrupt's exit status instead of 1.
    if (error == std::errc::operation_canceled && wait.interrupts != nullptr) {
      throw base::RunAborted::interrupted(wait.interrupts->exit_status());
    }
    throw base::RunAborted(
        1, fmt::format("Could not write report {}: {}.", path_, std::strerror(error.value())));
  }
  fd_ = owned_.get();
  if (csv_)
    write_bytes(changes_ ? "row,sku,outcome,id,status,message,changes\n"
                         : "row,sku,outcome,id,status,message\n");
}

void Report::write(const RowResult& result) {
  std::string line;
  if (csv_) {
    // The fields must keep the order and number of the header's columns. Row 0, a missing id and a
    // missing status become empty fields.
    line =
        fmt::format("{},{},{},{},{},{}", result.row == 0 ? "" : std::to_string(result.row),
                    csv_field(result.sku), outcome_name(result.outcome),
                    csv_field(result.id ? result.id->str() : ""),
                    result.status ? std::to_string(*result.status) : "", csv_field(result.message));
    if (changes_) line += "," + csv_field(result.changes);
    line += '\n';
  } else {
    // ordered_json keeps insertion order, so the null placeholders fix the place of "id" and
    // "status" whether or not a value replaces them below.
    nlohmann::ordered_json object = {
        {"row", result.row}, {"sku", result.sku}, {"outcome", outcome_name(result.outcome)},
        {"id", nullptr},     {"status", nullptr}, {"message", result.message}};
    if (result.row == 0) object["row"] = nullptr;
    if (result.id) object["id"] = *result.id;
    if (result.status) object["status"] = *result.status;
    if (changes_ && !result.changes.empty()) {
      // Parsed so that the line holds an object and not a quoted string; text that is not valid
      // JSON makes parse throw.
      object["changes"] = nlohmann::ordered_json::parse(result.changes);
    }
    // Indent -1 keeps the object on one line, and the replace handler puts U+FFFD for invalid
    // UTF-8, where the default handler would throw.
    line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  write_bytes(line);
}

void Report::write_bytes(std::string_view bytes) {
  // One write(2) a line, unbuffered: what the run decided is on its way to disk at once.
  if (const std::error_code error = base::write_all(fd_, bytes)) {
    throw base::RunAborted(
        1, fmt::format("Could not write report {}: {}.", path_, std::strerror(error.value())));
  }
}

}  // namespace morv::upload
