#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morv::records {

// The resume log's byte format. The file is plain ASCII JSON: {"posted_skus": ["A1", "B2"]},
// with an optional member "unfinished" (SKU -> null or the product's id) for products whose
// upload was under way, followed by "server" (the base URL of the service those ids belong to);
// both are absent when nothing is unfinished, so such a log is byte for byte the plain form.

inline constexpr const char* POSTED_SKUS = "posted_skus";
inline constexpr const char* UNFINISHED = "unfinished";
inline constexpr const char* SERVER = "server";

// The exact file bytes of a log document: ", " between elements, ": " after keys, no indentation,
// no final line break, every non-ASCII character as \uXXXX (surrogate pairs beyond the basic
// plane), members in their order. Never throws for text: invalid UTF-8 becomes \ufffd.
std::string serialize_log(const nlohmann::ordered_json& log_data);

// One value in the same form ("A1" gives "\"A1\"").
std::string serialize_value(const nlohmann::ordered_json& value);

// A fresh document: {"posted_skus": []}.
nlohmann::ordered_json fresh_log();

// Whether a parsed document is a resume log: an object whose "posted_skus" is an array of texts,
// whose "unfinished", when present, is an object of texts, integers or nulls, and whose
// "server", when present, is a text.
bool is_log_shape(const nlohmann::ordered_json& doc);

// The deepest bracket nesting of a JSON text (strings skipped); the serializer recurses, so a
// deeper document is refused before it could exhaust the stack.
std::size_t nesting_depth(std::string_view text);
inline constexpr std::size_t MAX_LOG_NESTING = 200;

// The document in the form the protocol writes: "unfinished" moved to the end and followed by
// "server" (`server` when given, else the document's own, if any); both dropped when
// "unfinished" is empty or absent.
nlohmann::ordered_json normalized_log(nlohmann::ordered_json log_data,
                                      const std::optional<std::string>& server = std::nullopt);

}  // namespace morv::records
