#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "records/journal_lines.h"
#include "service/answer.h"
#include "service/product_id.h"

namespace morv::records {

// The undo journal: JSON Lines, plain ASCII (every other character as \uXXXX), appended to by
// every run that changes products; compact JSON, one line each. It is a stack of runs. A run's
// first line is its header,
//   {"run":"3f9a2c1e","server":"https://api.morv.example","log":"products.log",
//    "time":"2024-05-01T12:00:00Z"}
// and each product change that follows is one line, written before its request is sent:
//   {"sku":"A1","id":17,"action":"update","before":{"price":"10"},"after":{"price":"12"},
//    "kiv_before":null,"kiv_after":{"custom":"x"}}
// A create is written before it is sent, with "id":null, and again with its id once the service
// gave one; one the service refused gets a line with "refused":true. When an undo has put every
// product of a run back, it appends {"undone":"3f9a2c1e"}.

// A run's header line: its id (empty in a header written before runs had ids), the service's
// base URL as used (never credentials), the resume log's path as the run was given it, the time
// the run started (UTC, ISO 8601, whole seconds).
struct JournalHeader {
  std::string server;
  std::string log;
  std::string time;
  std::string run;
};

// An update, a create, or the deletion of a product the file does not hold ("delete": its whole
// state as `before` and `kiv_before`, so an undo can make it again).
enum class JournalAction { update, create, remove };

// One product change. `before` holds the previous value of each member the change writes (a
// create's is empty: there was no product), `after` the values written. `kiv_after` is the
// extra-content document written, null when the change wrote none; `kiv_before` is the service's
// document before it (null: the product had none) and means something only beside a kiv_after.
struct JournalEntry {
  std::string sku;
  // As the service gave it, number or text; none for a create before its answer came.
  std::optional<service::ProductId> id;
  JournalAction action = JournalAction::update;
  bool refused = false;  // a create the service refused: it made no product
  nlohmann::ordered_json before = nlohmann::ordered_json::object();
  nlohmann::ordered_json after = nlohmann::ordered_json::object();
  nlohmann::ordered_json kiv_before = nullptr;
  nlohmann::ordered_json kiv_after = nullptr;
};

// The line of a create: after = post_data as it is sent (sku and nulls included), kiv_after the
// extra-content document to be delivered (nullopt: none); `id` none before the answer came.
JournalEntry create_entry(std::string sku, std::optional<service::ProductId> id,
                          const nlohmann::ordered_json& post_data,
                          const std::optional<nlohmann::ordered_json>& kiv_document);

// The JSON line of a change as the journal writes it (no line break), and the change a line
// holds (nullopt: not a change line); shared with the saved plan, which holds the same lines.
std::string entry_line(const JournalEntry& entry);
std::optional<JournalEntry> entry_of_line(const nlohmann::ordered_json& line);

// A new random id of eight hex digits (a run's, a plan's): told apart without reading anything.
std::string new_run_id();

// The journal kept beside a resume log when none is named: the log's path with ".journal" added.
std::string default_journal_path(std::string_view log_path);

// "2023-11-14T22:13:20Z": a time in UTC, ISO 8601, whole seconds.
std::string utc_time(std::chrono::system_clock::time_point when);

// Appends one run to a journal. Lines are handed to the system one write(2) each as add() is
// called; sync() makes every line added so far durable with one fdatasync, so a caller writes
// the lines of a batch of requests, syncs once, then sends them. One thread only.
// Every failure (missing folder, permission, not a regular file, disk full, another run holding
// it, a change line longer than MAX_JOURNAL_LINE, which the reader would refuse): RunAborted(1)
// naming the path and the reason, so no request goes out without its line.
class JournalWriter {
 public:
  // Opens `path` for appending (created with mode 0666 less the umask when missing) and writes
  // the header, stamped `started`. A last line without its line break (a run killed mid-line) is
  // ended first, so this run starts on a fresh line.
  // The run gets an id of its own (run_id()): `run`, or a new random one when it is empty.
  JournalWriter(std::string path, std::string_view server, std::string_view log_path,
                std::chrono::system_clock::time_point started, std::string run = {});
  ~JournalWriter();  // close()
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  void add(const JournalEntry& entry);
  // Durable from here on: every line added so far (and, for a journal this run created, its
  // name in the folder). Nothing to do when nothing was added since the last sync.
  void sync();
  // Syncs what is left and closes; idempotent, never throws (a failure is not reported: every
  // line whose request went out was synced before it).
  void close();

  const std::string& path() const { return path_; }
  const std::string& run_id() const { return run_; }
  std::uint64_t syncs() const { return syncs_; }  // fdatasync calls, for tests and measurements

 private:
  // One line (and its break); a line longer than MAX_JOURNAL_LINE (the change of `sku`) is
  // refused: RunAborted(1).
  void write_line(const std::string& line, std::string_view sku = {});
  [[noreturn]] void fail(int error);

  std::string path_;
  std::string run_;
  base::Fd fd_;
  bool unsynced_ = false;
  bool created_ = false;  // the folder's entry for the file is still to be synced
  std::uint64_t syncs_ = 0;
};

// One run of a journal: its id as the undo names it (the header's "run", or "#N" for a header
// without one, N its place among the headers from 1), its header, its change lines in file
// order, and whether an undo put every product of it back.
struct JournalRun {
  std::string id;
  JournalHeader header;
  std::vector<JournalEntry> entries;
  bool undone = false;
};

// Everything a journal holds.
struct JournalContents {
  std::vector<JournalRun> runs;  // in file order: the latest last
  std::size_t torn_lines = 0;    // lines cut by a kill, skipped
};

// Reads the journal at `path`. A line cut by a kill is skipped: the last line when it lacks its
// line break, and a line that is not JSON when the next is a header (a later run started on a
// fresh line after it); its request was never sent, since a line is synced before its request.
// Empty lines are skipped, and an "undone" line that names no run; a "recreated" line is a note
// of what an undo did. Any other line that is not a header, a change line or an "undone" line (a
// change line before the first header too), or one longer than MAX_JOURNAL_LINE, ends the run:
// RunAborted(1) naming the file and the line number. A file that cannot be read, or is not a
// regular file: RunAborted(1) naming the path and the reason. Read a line at a time
// (JournalLineReader): it holds the documents read and at most about 3 times the longest line
// besides.
JournalContents read_journal(const std::string& path);

// Appends {"undone": RUN} to the journal at `path` (on a fresh line), made durable: that run is
// wholly back. The caller holds the journal (an undo locks it). Failure: RunAborted(1) naming
// the path and the reason.
void mark_undone(const std::string& path, const std::string& run);

// Appends {"recreated": SKU, "id": ID, "run": RUN} to the journal at `path`, made durable: an
// undo of `run` made the product it deleted again, under a new id. The caller holds the
// journal. Failure: RunAborted(1) naming the path and the reason.
void mark_recreated(const std::string& path, const std::string& run, const std::string& sku,
                    const service::ProductId& id);

}  // namespace morv::records
