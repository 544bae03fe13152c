/*
 * Turns log documents into their file text and checks or reorders them before that. One recursive
 * writer produces all output, so whole logs and single values share the same escapes and
 * separators. The shape and depth checks only read their input, while normalization works on its
 * own copy of the document.
 */
#include "records/log_format.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace morv::records {
namespace {

using nlohmann::ordered_json;

// Objects and arrays are walked here because the library's compact dump puts no space after a
// comma or colon; only scalars, strings included, go to dump.
void append_value(std::string& out, const ordered_json& value) {
  if (value.is_object()) {
    out += '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      out += serialize_value(it.key());
      out += ": ";
      append_value(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      append_value(out, *it);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

}  // namespace

std::string serialize_value(const ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string serialize_log(const ordered_json& log_data) { return serialize_value(log_data); }

ordered_json fresh_log() { return ordered_json{{POSTED_SKUS, ordered_json::array()}}; }

bool is_log_shape(const ordered_json& doc) {
  if (!doc.is_object()) return false;
  auto skus = doc.find(POSTED_SKUS);
  if (skus == doc.end() || !skus->is_array()) return false;
  for (const auto& sku : *skus) {
    if (!sku.is_string()) return false;
  }
  auto server = doc.find(SERVER);
  if (server != doc.end() && !server->is_string()) return false;
  auto unfinished = doc.find(UNFINISHED);
  if (unfinished == doc.end()) return true;
  if (!unfinished->is_object()) return false;
  return std::all_of(unfinished->begin(), unfinished->end(), [](const ordered_json& id) {
    return id.is_null() || id.is_string() || id.is_number_integer();
  });
}

// Counts brackets without parsing, so it also takes malformed text: {"a": [1, "[["]} gives 2, as
// the brackets in the string are skipped. A stray closing bracket at depth 0 is ignored, since the
// unsigned count would wrap.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Assigning to an existing key would keep its old position, so both members are taken out and
// added again at the end. A given server is ignored when nothing is unfinished.
ordered_json normalized_log(ordered_json log_data, const std::optional<std::string>& server) {
  ordered_json unfinished = ordered_json::object();
  if (auto found = log_data.find(UNFINISHED); found != log_data.end()) {
    unfinished = std::move(*found);
    log_data.erase(UNFINISHED);
  }
  // Stays null when the document has no server, which the last branch relies on.
  ordered_json own_server;
  if (auto found = log_data.find(SERVER); found != log_data.end()) {
    own_server = std::move(*found);
    log_data.erase(SERVER);
  }
  if (unfinished.empty()) return log_data;
  log_data[UNFINISHED] = std::move(unfinished);
  if (server) {
    log_data[SERVER] = *server;
  } else if (!own_server.is_null()) {
    log_data[SERVER] = std::move(own_server);
  }
  return log_data;
}

}  // namespace morv::records
