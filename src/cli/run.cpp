#include "cli/run.h"

namespace morv::cli {

int run(int, char**) { return 0; }

}  // namespace morv::cli
