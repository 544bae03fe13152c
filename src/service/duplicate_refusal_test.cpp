// The duplicate rule on create answers: only the service's exact refusal of a known SKU counts.
#include "service/duplicate_refusal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morv::service {
namespace {

// The false rows change the status, the text's place in the list, its final full stop or the JSON
// shape; the second row shows that later list entries and other members do not matter.
TEST(DuplicateRefusal, OnlyTheExactRefusalOfAKnownSku) {
  struct Case {
    long status;
    const char* body;
    bool duplicate;
  } cases[] = {
      {400, R"({"sku": ["SKU must be unique within this company."]})", true},
      {400, R"({"sku": ["SKU must be unique within this company.", "more"], "name": []})", true},
      {409, R"({"sku": ["SKU must be unique within this company."]})", false},
      {201, R"({"sku": ["SKU must be unique within this company."]})", false},
      {400, R"({"sku": ["other", "SKU must be unique within this company."]})", false},
      {400, R"({"sku": "SKU must be unique within this company."})", false},
      {400, R"({"sku": ["SKU must be unique within this company"]})", false},
      {400, R"({"sku": [["SKU must be unique within this company."]]})", false},
      {400, R"({"sku": []})", false},
      {400, R"({"name": ["SKU must be unique within this company."]})", false},
      {400, R"(["SKU must be unique within this company."])", false},
      {400, "SKU must be unique within this company.", false},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    std::optional<nlohmann::ordered_json> body;
    // With exceptions turned off, text that is not JSON parses to a discarded value, so the last
    // row leaves body as nullopt; the row with a bare array parses, and is turned down by the
    // object check instead.
    auto json = nlohmann::ordered_json::parse(c.body, nullptr, false);
    if (!json.is_discarded()) body = std::move(json);
    EXPECT_EQ(is_duplicate_refusal(c.status, body), c.duplicate);
  }
}

}  // namespace
}  // namespace morv::service
