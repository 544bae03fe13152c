#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace morv::upload {

// Appends `document` as a request body: the exact bytes of
// document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) (compact, members in
// order, UTF-8 kept, invalid UTF-8 replaced), written straight into `out` so the caller can reuse
// its storage. Valid UTF-8 text is copied in runs; anything else goes through dump. Never throws
// for bad UTF-8.
void append_json(const nlohmann::ordered_json& document, std::string& out);

}  // namespace morv::upload
