#pragma once

// Requests to a sandbox on a connection of their own, for the sandbox's tests.

#include <httplib.h>

#include <chrono>
#include <string>

#include "sandbox.h"

namespace morv::sandbox::testing {

inline const std::string TOKEN = Config{}.token;

struct Exchange {
  int status = -1;  // -1: no answer
  std::string body;
};

// One request on a connection of its own; `path` goes out as written (already encoded).
inline Exchange send(const std::string& url, const std::string& method, const std::string& path,
                     const std::string& body = "", const std::string& token = TOKEN) {
  httplib::Client client(url);
  client.set_url_encode(false);
  // A held request may wait for dozens of others to arrive.
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto result = method == "GET"      ? client.Get(path.c_str(), headers)
                : method == "PATCH"  ? client.Patch(path.c_str(), headers, body, "application/json")
                : method == "DELETE" ? client.Delete(path.c_str(), headers)
                                     : client.Post(path.c_str(), headers, body, "application/json");
  if (!result) return {};
  return {result->status, result->body};
}

// The lookup's answer for one SKU (written as it goes out, already percent-encoded).
inline std::string lookup(const std::string& url, const std::string& sku) {
  return send(url, "GET", "/api/v2/products/?sku=" + sku).body;
}

}  // namespace morv::sandbox::testing
