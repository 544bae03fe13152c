/*
 * Hands the command line to morv::cli::run, whose return value becomes the process's exit status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return morv::cli::run(argc, argv); }
