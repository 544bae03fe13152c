/*
 * Rewrites the log held by a lock without some of its SKUs. The text is read through the lock's
 * descriptor, parsed and checked, and the document is filtered in memory. Only a changed document
 * is serialized again, into a replacement file that the lock's commit puts in the log's place.
 */
#include "records/log_forget.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/file_replacement.h"
#include "base/run_aborted.h"
#include "records/log_format.h"

namespace morv::records {
namespace {

[[noreturn]] void refuse(const std::string& path, std::string_view why) {
  throw base::RunAborted(
      1, fmt::format("Logfile {} {}; the SKUs of the products deleted stay in it as they are.",
                     path, why));
}

}  // namespace

void forget_in_log(LogLock& lock, const std::set<std::string>& skus) {
  if (skus.empty() || !lock.held()) return;
  const std::string& path = lock.path();
  // Undo is rare and its log is read once: the plain parse, not the fast path of a run's start.
  std::string text;
  if (const std::error_code error = base::read_all(lock.fd(), text)) {
    refuse(path, fmt::format("cannot be read ({})", std::strerror(error.value())));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  // The shape check lets the code below index "posted_skus" and take each entry as a string
  // without a type error; the depth limit bounds the serializer's recursion.
  if (doc.is_discarded() || nesting_depth(text) > MAX_LOG_NESTING || !is_log_shape(doc)) {
    refuse(path, "is not a resume log any more");
  }
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  bool changed = false;
  for (auto& sku : doc[POSTED_SKUS]) {
    if (skus.count(sku.get_ref<const std::string&>()) != 0) {
      changed = true;
    } else {
      kept.push_back(std::move(sku));
    }
  }
  doc[POSTED_SKUS] = std::move(kept);
  auto unfinished = doc.find(UNFINISHED);
  if (unfinished != doc.end()) {
    // The erase stands left of ||, so it runs for each SKU even once changed is true.
    for (const std::string& sku : skus) changed = unfinished->erase(sku) > 0 || changed;
  }
  if (!changed) return;
  const std::string bytes = serialize_log(normalized_log(std::move(doc)));
  struct stat st {};
  // The mask keeps the permission bits and drops the file type: 0100640 becomes 0640.
  const mode_t mode = ::fstat(lock.fd(), &st) == 0 ? st.st_mode & 07777 : base::new_file_mode();
  base::FileReplacement out;
  std::error_code error = out.start(lock.target(), mode);
  if (!error) error = out.write(bytes);
  if (!error) error = lock.commit(out);
  if (error) {
    throw base::RunAborted(1,
                           fmt::format("Could not write logfile {}: {}.", path, error.message()));
  }
}

}  // namespace morv::records
