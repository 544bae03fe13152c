// Request bodies written in place must be the serializer's bytes exactly.
#include "upload/json_body.h"

#include <gtest/gtest.h>

#include <random>

namespace morv::upload {
namespace {

std::string dumped(const nlohmann::ordered_json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Starting from a non-empty string tells appending from replacing: if append_json cleared `out`
// first, substr would cut six bytes off the body and the comparison would fail. The 6 is the
// length of "prefix" and must change with it.
std::string appended(const nlohmann::ordered_json& document) {
  std::string out = "prefix";
  append_json(document, out);
  return out.substr(6);
}

TEST(JsonBody, MatchesTheSerializer) {
  // The NUL text needs its explicit length of 6, since a bare literal would end at "nul". From
  // "bad" on the texts are malformed UTF-8, the last one cut off by the end of the string.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" and \\ slash /",
                               "\b\f\n\r\t\x01\x1f\x7f",
                               std::string("nul\0in", 6),
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x80",
                               "bad \xC3 cut",
                               "\xC0\xAF overlong",
                               "\xED\xA0\x80 surrogate",
                               "\xF4\x90\x80\x80 too high",
                               "\xFF\xFE",
                               "tail \xE2\x82"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Tries the text as a member value, a member name (empty in the first round) and an array
    // element.
    nlohmann::ordered_json document = {{"sku", text}, {text, nullptr}, {"list", {text, 1, -2}}};
    EXPECT_EQ(appended(document), dumped(document));
    EXPECT_EQ(appended(text), dumped(text));
  }
  // 18446744073709551615 is 2^64 - 1, the largest unsigned value, which a signed path would print
  // wrongly.
  nlohmann::ordered_json scalars = {{"n", nullptr},
                                    {"t", true},
                                    {"f", false},
                                    {"i", -42},
                                    {"u", 18446744073709551615u},
                                    {"d", 1.5e300},
                                    {"e", nlohmann::ordered_json::object()},
                                    {"a", nlohmann::ordered_json::array()},
                                    {"z", 0.1}};
  EXPECT_EQ(appended(scalars), dumped(scalars));
}

// Random bytes in names and values, valid UTF-8 or not.
TEST(JsonBody, MatchesTheSerializerOnRandomText) {
  // Fragments join across piece borders: "\xC3" then "\x80" make a valid two-byte character,
  // "\xC3" then "a" stay malformed. The modulo 13 below must match the number of pieces.
  const std::string pieces[] = {"a",    "\"",           "\\",   "\n",           "\x01",
                                "\x7f", "\xC3\xA9",     "\xC3", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\x80", "\xED\xA0\x80", "/"};
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string name, value;
    for (int k = 0; k < 6; ++k) name += pieces[random() % 13];
    for (int k = 0; k < 12; ++k) value += pieces[random() % 13];
    nlohmann::ordered_json document = {{name, value}, {"kiv", {{value, name}}}};
    ASSERT_EQ(appended(document), dumped(document)) << name << " / " << value;
  }
}

}  // namespace
}  // namespace morv::upload
