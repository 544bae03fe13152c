#pragma once

#include <string>

namespace morv::testing {

// The built morv-upload, as the end-to-end tests run it.
inline const std::string TOOL = MORV_UPLOAD_BIN;

}  // namespace morv::testing
