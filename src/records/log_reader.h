#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "records/log_format.h"
#include "records/logged_skus.h"

namespace morv::records {

// A resume log as a run needs it, without a document of its posted SKUs (a log may hold
// millions): the SKUs as a compact set, every other member as JSON, and where the text of the
// "posted_skus" entries is, so the log can be written again without holding them as documents.
struct LogContents {
  // The document with its "posted_skus" array empty, in its place among the other members.
  nlohmann::ordered_json skeleton = fresh_log();
  LoggedSkus posted;             // the entries of "posted_skus", sealed
  std::size_t posted_count = 0;  // the entries, repeats included

  // Canonical: the file read holds exactly serialize_log of the document, followed by nothing
  // but spaces (the padding a kill leaves).
  bool canonical = false;
  // Where the entries' text is, as serialize_log writes it with ", " between them: in the file
  // read, from `entries_begin` to `entries_end` (always so when canonical), or else made from
  // `posted`, which holds them in their order (entries_text()).
  bool entries_in_file = false;
  std::uint64_t entries_begin = 0;
  std::uint64_t entries_end = 0;
  std::uint64_t file_size = 0;

  // The "unfinished" member (an empty object when there is none).
  const nlohmann::ordered_json& unfinished() const;
  // The entries as serialize_log writes them, from `posted`: passed on a piece at a time to
  // `write` (each at most about `piece` bytes), so a big log is never held as text. Stops at the
  // first piece `write` refuses (returns false); false then.
  bool write_entries(const std::function<bool(std::string_view)>& write,
                     std::size_t piece = std::size_t{1} << 20) const;
  // The same whole (tests).
  std::string entries_text() const;
};

// What reading a log's file found.
enum class LogRead {
  log,          // a resume log: `contents` filled
  empty,        // zero bytes
  not_json,     // not JSON, or not UTF-8
  other_shape,  // JSON that is not a resume log, or nested deeper than MAX_LOG_NESTING
  failed,       // the file could not be read: `error` says why
};

// Reads the log open at `fd` (a regular file), from its first byte to its end. A log in exactly
// the layout this tool writes is read a block at a time, each SKU going straight into the set;
// anything else is parsed as JSON as it is read, its SKUs going into the set as well and only
// the other members kept as documents, with the same outcome either way: a log in any layout
// takes about its size in memory, never twice as much.
LogRead read_log(int fd, LogContents& contents, int& error);

// The contents of a document that no file holds (it must have the log's shape).
LogContents contents_of(const nlohmann::ordered_json& doc);

}  // namespace morv::records
