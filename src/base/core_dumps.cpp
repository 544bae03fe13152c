/*
 * Applies two process-wide kernel settings, neither depending on the other's success.
 */
#include "base/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace morv::base {

void keep_secrets_out_of_core_dumps() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Without privilege, a lowered hard limit cannot be raised again.
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace morv::base
