#pragma once

#include "base/console.h"
#include "service/credentials.h"
#include "service/morv_server.h"

namespace morv::upload {

// Logs `server` in with the token when one is given (and not empty), else with the user and
// password, saying which in the trace (a token only by its hint). A refused or failed login
// throws as MorvServer's login does.
void log_in(service::MorvServer& server, const service::Credentials& given, base::Console& console);

}  // namespace morv::upload
