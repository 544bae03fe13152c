#pragma once

namespace morv::base {

// The program's version ("0.0.3"), the project's version in CMakeLists.txt. Generated into a
// source file of its own (version.cpp.in), so a new version rebuilds that file alone.
const char* version();

}  // namespace morv::base
