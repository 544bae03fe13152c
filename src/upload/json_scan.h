#pragma once

#include <cstddef>
#include <string_view>

namespace morv::upload {

// What a text is as JSON, judged by the rules of nlohmann::json::parse (strict: one value, blanks
// around it, an optional UTF-8 byte order mark first; no comments).
enum class JsonShape { not_json, other, object };

// The shape of a body and where the value of one top-level member lies, found in one pass
// without building a tree. `member` is the raw JSON text of the value, empty when the body is no
// object or has no such member; when the name repeats, the last one counts (as in a parsed
// object).
struct JsonScan {
  JsonShape shape = JsonShape::not_json;
  std::string_view member;
};

// Scans `text`; `name` is compared with the decoded member names. Never throws for bad input.
JsonScan scan_json(std::string_view text, std::string_view name);

}  // namespace morv::upload
