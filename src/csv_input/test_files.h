#pragma once

// Helpers for the csv_input tests: scratch files and a console over string streams.

#include "scratch.h"
#include "test_console.h"

namespace morv::csv_input::testing {

using morv::testing::ScratchFile;
using morv::testing::TestConsole;

}  // namespace morv::csv_input::testing
