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
// every run that changes products; compact JSON, one line each. A run's first line is its header,
//   {"server":"https://api.morv.example","log":"products.log","time":"2024-05-01T12:00:00Z"}
// and each product change that follows is one line, written before its request is sent:
//   {"sku":"A1","id":17,"action":"update","before":{"price":"10"},"after":{"price":"12"},
//    "kiv_before":null,"kiv_after":{"custom":"x"}}

// A run's header line: the service's base URL as used (never credentials), the resume log's
// path as the run was given it, the time the run started (UTC, ISO 8601, whole seconds).
struct JournalHeader {
  std::string server;
  std::string log;
  std::string time;
};

enum class JournalAction { update, create };

// One product change. `before` holds the previous value of each member the change writes (a
// create's is empty: there was no product), `after` the values written. `kiv_after` is the
// extra-content document written, null when the change wrote none; `kiv_before` is the service's
// document before it (null: the product had none) and means something only beside a kiv_after.
struct JournalEntry {
  std::string sku;
  service::ProductId id;  // as the service gave it, number or text
  JournalAction action = JournalAction::update;
  nlohmann::ordered_json before = nlohmann::ordered_json::object();
  nlohmann::ordered_json after = nlohmann::ordered_json::object();
  nlohmann::ordered_json kiv_before = nullptr;
  nlohmann::ordered_json kiv_after = nullptr;
};

// The line of a product just created: after = post_data as it was sent (sku and nulls
// included), kiv_after the extra-content document about to be delivered (nullopt: none).
JournalEntry create_entry(std::string sku, service::ProductId id,
                          const nlohmann::ordered_json& post_data,
                          const std::optional<nlohmann::ordered_json>& kiv_document);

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
  JournalWriter(std::string path, std::string_view server, std::string_view log_path,
                std::chrono::system_clock::time_point started);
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
  std::uint64_t syncs() const { return syncs_; }  // fdatasync calls, for tests and measurements

 private:
  // One line (and its break); a line longer than MAX_JOURNAL_LINE (the change of `sku`) is
  // refused: RunAborted(1).
  void write_line(const std::string& line, std::string_view sku = {});
  [[noreturn]] void fail(int error);

  std::string path_;
  base::Fd fd_;
  bool unsynced_ = false;
  bool created_ = false;  // the folder's entry for the file is still to be synced
  std::uint64_t syncs_ = 0;
};

// Everything a journal holds.
struct JournalContents {
  std::vector<JournalHeader> headers;  // every run's, in file order
  std::vector<JournalEntry> entries;   // every change line, in file order
  std::size_t torn_lines = 0;          // lines cut by a kill, skipped
};

// Reads the journal at `path`. A line cut by a kill is skipped: the last line when it lacks its
// line break, and a line that is not JSON when the next is a header (a later run started on a
// fresh line after it); its request was never sent, since a line is synced before its request.
// Empty lines are skipped. Any other line that is not a header or a change line (a change line
// before the first header too), or one longer than MAX_JOURNAL_LINE, ends the run: RunAborted(1)
// naming the file and the line number. A file that cannot be read, or is not a regular file:
// RunAborted(1) naming the path and the reason. Read a line at a time (JournalLineReader): it
// holds the documents read and at most about 3 times the longest line besides.
JournalContents read_journal(const std::string& path);

}  // namespace morv::records
