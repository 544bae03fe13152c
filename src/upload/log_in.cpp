/*
 * Picks one of two logins: a present, non-empty token goes to uat_login, otherwise user and
 * password go to login, an absent one as empty text.
 */
#include "upload/log_in.h"

#include "base/secret.h"

namespace morv::upload {

void log_in(service::MorvServer& server, const service::Credentials& given,
            base::Console& console) {
  if (given.token && !given.token->empty()) {
    console.vlog("Logging in with token " + base::Secret(*given.token).hint());
    server.uat_login(*given.token);
  } else {
    console.vlog("Logging in with credentials " + given.user.value_or(""));
    server.login(given.user.value_or(""), given.password.value_or(""));
  }
}

}  // namespace morv::upload
