#pragma once

#include <cstddef>

namespace morv::upload {

// What an upload did with the rows of the file, for the summary and the closing lines. Every row
// has exactly one outcome, so the counts add up to the rows of the file.
struct UploadCounts {
  std::size_t created = 0;     // products this run created (and finished)
  std::size_t skipped = 0;     // refused as duplicates: the service has the SKU already
  std::size_t recovered = 0;   // products an earlier run created, finished now
  std::size_t failed = 0;      // refused (their create, or their extra content)
  std::size_t failed_kiv = 0;  // of those, products created whose extra content was refused
  std::size_t not_sent = 0;    // not sent because the run ended, or abandoned in flight
  std::size_t unknown = 0;     // creates abandoned in flight: made or not, the log keeps them
  std::size_t logged = 0;      // left out: the resume log holds their SKUs
  // An update run:
  std::size_t updated = 0;
  std::size_t unchanged = 0;
  std::size_t not_found = 0;
  // A plan:
  std::size_t would_create = 0;
  std::size_t would_update = 0;
  // An undo (a product each):
  std::size_t restored = 0;
  std::size_t deleted = 0;
  std::size_t conflicts = 0;
  std::size_t already_undone = 0;
  // An export:
  std::size_t exported = 0;
  // An apply:
  std::size_t applied = 0;
  std::size_t already_applied = 0;
  // An undo that made again a product a run deleted:
  std::size_t recreated = 0;
  // Products on the service the file does not hold (--absent): no rows of the file, so outside
  // total().
  std::size_t absent = 0;
  std::size_t absent_deleted = 0;

  std::size_t total() const {
    return created + skipped + recovered + failed + not_sent + unknown + logged + updated +
           unchanged + not_found + would_create + would_update + restored + deleted + conflicts +
           already_undone + exported + applied + already_applied + recreated;
  }
};

}  // namespace morv::upload
