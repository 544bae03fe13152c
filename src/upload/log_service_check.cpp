#include "upload/log_service_check.h"

#include <fmt/format.h>

#include <vector>

#include "base/run_aborted.h"
#include "base/text.h"

namespace morv::upload {

using service::Answer;

void refuse_log_of_another_service(service::MorvServer& server, const base::Interrupts& interrupts,
                                   const std::string& log_path, const std::string& first_sku,
                                   const std::string& last_sku) {
  std::vector<std::string> skus{first_sku};
  if (last_sku != first_sku) skus.push_back(last_sku);
  // Tags of their own: nothing else is in flight yet.
  constexpr service::MorvServer::Tag FIRST_TAG = 1;
  for (std::size_t i = 0; i < skus.size(); ++i) server.start_lookup(FIRST_TAG + i, skus[i]);
  std::size_t missing = 0;
  for (std::size_t answered = 0; answered < skus.size();) {
    // The first stop request lets the two lookups end, and the run then stops as a run does,
    // with every row accounted for; a second one ends it at once.
    if (interrupts.count() >= 2) {
      server.abandon_all();
      throw base::RunAborted::interrupted(interrupts.exit_status());
    }
    const bool wake = interrupts.count() == 0;
    for (auto& [tag, answer] : server.wait(std::chrono::milliseconds(wake ? 1000 : 100),
                                           wake ? interrupts.wake_fd() : -1)) {
      ++answered;
      // Only a clear "not here" counts: anything else may be a service that cannot tell.
      if (answer.kind == Answer::Kind::not_found) ++missing;
      (void)tag;
    }
    server.start_queued();
  }
  if (missing < skus.size()) return;
  const std::string named =
      skus.size() == 1
          ? fmt::format("SKU {}", base::printable(first_sku))
          : fmt::format("SKUs {} and {}", base::printable(first_sku), base::printable(last_sku));
  throw base::RunAborted(
      1, fmt::format("The resume log {} lists products of this file ({}), but {} has none of "
                     "them: the log belongs to another service, and nothing was sent. Use another "
                     "--logfile for this service, or --if-log-exists restart to start the log "
                     "afresh.",
                     log_path, named, server.server_url()));
}

}  // namespace morv::upload
