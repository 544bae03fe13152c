// The duplicate rule on create answers: only the service's exact refusal of a known SKU counts.
#include "upload/duplicate_refusal.h"

#include <gtest/gtest.h>

namespace morv::upload {
namespace {

// Each false row departs from the first row in one respect, such as the status, the position in
// the list, a missing full stop or a nested list. The second row shows that further entries and
// members do not matter.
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
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Response response;
    response.status_code = c.status;
    response.text = c.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value.
    auto json = nlohmann::json::parse(response.text, nullptr, false);
    // For the last row, a bare sentence, json stays unset, which exercises the check for a missing
    // document rather than the one for a wrong type.
    if (!json.is_discarded()) response.json = std::move(json);
    EXPECT_EQ(is_duplicate_refusal(response), c.duplicate);
  }
}

}  // namespace
}  // namespace morv::upload
