#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace morv::upload {

// The resume log's byte format. The file is plain ASCII JSON: {"posted_skus": ["A1", "B2"]},
// with an optional last member "unfinished" (SKU -> null or the product's id) for products
// whose upload was under way; absent when empty, so such a log is byte for byte the plain form.

inline constexpr const char* POSTED_SKUS = "posted_skus";
inline constexpr const char* UNFINISHED = "unfinished";

// The exact file bytes of a log document: ", " between elements, ": " after keys, no indentation,
// no final line break, every non-ASCII character as \uXXXX (surrogate pairs beyond the basic
// plane), members in their order. Never throws for text: invalid UTF-8 becomes \ufffd.
std::string serialize_log(const nlohmann::ordered_json& log_data);

// One value in the same form ("A1" gives "\"A1\"").
std::string serialize_value(const nlohmann::ordered_json& value);

// A fresh document: {"posted_skus": []}.
nlohmann::ordered_json fresh_log();

// Whether a parsed document is a resume log: an object whose "posted_skus" is an array of texts
// and whose "unfinished", when present, is an object of texts, integers or nulls.
bool is_log_shape(const nlohmann::ordered_json& doc);

// The deepest bracket nesting of a JSON text (strings skipped); the serializer recurses, so a
// deeper document is refused before it could exhaust the stack.
std::size_t nesting_depth(std::string_view text);
inline constexpr std::size_t MAX_LOG_NESTING = 200;

// The document with "unfinished" moved to the end, and dropped when empty: the form the
// protocol writes.
nlohmann::ordered_json normalized_log(nlohmann::ordered_json log_data);

}  // namespace morv::upload
