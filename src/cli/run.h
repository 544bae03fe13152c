#pragma once

namespace morv::cli {

// The whole run: command line, prompts, summary, validation and upload. Returns the exit status;
// every RunAborted and every usage error ends here, never as an uncaught exception.
int run(int argc, char** argv);

}  // namespace morv::cli
