/*
 * Takes the given SKUs out of the resume log at a path and rewrites the file only when something
 * was removed. inspect_log() reads and classifies the file, the parsed document is edited in
 * memory, and a FileReplacement writes the result. A file that is there but is no log, or a failed
 * write, ends the run with RunAborted(1).
 */
#include "upload/log_forget.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/file_replacement.h"
#include "base/run_aborted.h"
#include "upload/log_decision.h"
#include "upload/log_format.h"

namespace morv::upload {

void forget_in_log(const std::string& path, const std::set<std::string>& skus,
                   base::Console& console) {
  if (skus.empty()) return;
  LogInspection found = inspect_log(path);
  if (found.state == LogInspection::State::none) return;
  if (found.state != LogInspection::State::log) {
    console.print_error(fmt::format(
        "Logfile {} is not a resume log any more; the SKUs of the products deleted stay in it "
        "as they are.",
        path));
    throw base::RunAborted(1);
  }
  nlohmann::ordered_json& doc = found.doc;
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
    // The erase stands left of || so that it runs for every SKU, even once `changed` is true.
    for (const std::string& sku : skus) changed = unfinished->erase(sku) > 0 || changed;
  }
  if (!changed) return;
  const std::string bytes = serialize_log(normalized_log(std::move(doc)));
  const std::string target = base::resolve_links(path).value_or(path);
  struct stat st {};
  // An existing log keeps its permission bits (0640 stays 0640); new_file_mode() serves when stat
  // fails.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? st.st_mode & 07777 : base::new_file_mode();
  base::FileReplacement out;
  std::error_code error = out.start(target, mode);
  if (!error) error = out.write(bytes);
  if (!error) error = out.commit();
  if (error) {
    console.print_error(fmt::format("Could not write logfile {}: {}.", path, error.message()));
    throw base::RunAborted(1);
  }
}

}  // namespace morv::upload
