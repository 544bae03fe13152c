#pragma once

// How the sandbox answers: JSON bodies, the service's "detail" refusals, the request body read
// as a JSON object. Shared by the files of the sandbox.

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace morv::sandbox {

inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr const char* JSON_TYPE = "application/json";
inline const char* const PRODUCTS_PATH = "/api/v2/products/";

inline std::string lower_case(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

template <typename T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

inline void reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), JSON_TYPE);
}

inline void reply_detail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, {{"detail", text}});
}

// The body as a JSON object, or a 400 already written and nullopt.
inline std::optional<nlohmann::ordered_json> json_object(const httplib::Request& req,
                                                         httplib::Response& res) {
  auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    reply_detail(res, 400, "JSON parse error: the body is not valid JSON.");
    return std::nullopt;
  }
  if (!body.is_object()) {
    reply_detail(res, 400, "Invalid data: expected a JSON object.");
    return std::nullopt;
  }
  return body;
}

// Field errors in the service's style: {"field": ["message"]}, or nothing when all are texts.
inline bool require_texts(const nlohmann::ordered_json& body,
                          std::initializer_list<const char*> fields, httplib::Response& res) {
  nlohmann::ordered_json errors = nlohmann::ordered_json::object();
  for (const char* field : fields) {
    auto it = body.find(field);
    if (it == body.end() || it->is_null()) {
      errors[field] = {"This field is required."};
    } else if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      errors[field] = {"This field must be a non-empty text."};
    }
  }
  if (errors.empty()) return true;
  reply(res, 400, errors);
  return false;
}

}  // namespace morv::sandbox
