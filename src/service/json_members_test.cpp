// Reading only the named members of an answer: the same verdict and the same values as the full
// parse, whatever the body holds.
#include "service/json_members.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morv::service {
namespace {

using nlohmann::ordered_json;

// The full parse, kept to the named members in their places: what json_members must give.
std::optional<ordered_json> expected(const std::string& body,
                                     std::initializer_list<std::string_view> names) {
  ordered_json parsed = ordered_json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  ordered_json kept = ordered_json::object();
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    for (std::string_view name : names) {
      if (it.key() == name) kept[it.key()] = it.value();
    }
  }
  return kept;
}

TEST(JsonMembers, AgreesWithTheFullParse) {
  const char* bodies[] = {
      R"({"id": 42, "sku": "A", "name": "Chair"})",
      R"({"name": {"en": ["x", {"id": 1}]}, "id": "7", "tags": [[1], {"a": null}]})",
      R"({"sku": ["SKU must be unique within this company."], "id": [1, [2, {"3": 4}]]})",
      R"({"id": {"nested": {"deeper": [true, false, null, 1.5, -2, 18446744073709551615]}}})",
      R"({"id": 1, "x": 2, "id": 3})",   // a repeated name: the last value in the first place
      R"({"id": {"a": 1}, "id": [2]})",  // a repeated name whose value changes kind
      R"({"results": [{"id": 1, "sku": "A", "results": 2}], "count": 1})",
      R"({"x": {"id": 5}, "y": [{"id": 6}]})",  // the names inside other members are not picked
      R"({"id": "\u00e9\ud83d\ude00", "s\u006bu": "escaped name"})",
      R"({})",
      "  {\"id\" : 1 }  \n",
      R"([{"id": 1}])",  // a root that is no object
      R"("id")",
      "42",
      "null",
      "",
      R"({"id": 1)",      // cut short
      R"({"id": 1} {})",  // more after the object
      R"({"id": 1,})",    // a trailing comma
      R"({"id": NaN})",
      R"({"id": 1e999})",            // a number out of range
      "{\"id\": \"\xff\"}",          // not UTF-8
      R"({"x": [1, 2,], "id": 1})",  // a fault inside a member that is dropped
      R"({"id": 1} // a comment)",
  };
  const std::initializer_list<std::string_view> name_sets[] = {{"id", "sku"}, {"results"}, {}};
  for (const char* body : bodies) {
    for (const auto& names : name_sets) {
      SCOPED_TRACE(std::string(body) + " / " + std::to_string(names.size()) + " names");
      const auto got = json_members(body, names);
      const auto want = expected(body, names);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (got) {
        EXPECT_EQ(got->dump(), want->dump());
      }
    }
  }
}

}  // namespace
}  // namespace morv::service
