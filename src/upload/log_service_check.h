#pragma once

#include <string>

#include "base/interrupts.h"
#include "service/morv_server.h"

namespace morv::upload {

// A settled resume log names no service, so one continued against another service would leave
// out every row it lists: before anything is sent, the first and the last of its SKUs that the
// file holds are looked up (one request when they are the same). When the service has neither,
// the log is not this service's: RunAborted(1) naming the log, the SKUs and the service, and how
// to go on. A lookup the service cannot answer proves nothing: the run goes on. A first stop
// request lets the lookups end (the run then stops as it would); a second one abandons them and
// ends the run (RunAborted::interrupted).
void refuse_log_of_another_service(service::MorvServer& server, const base::Interrupts& interrupts,
                                   const std::string& log_path, const std::string& first_sku,
                                   const std::string& last_sku);

}  // namespace morv::upload
