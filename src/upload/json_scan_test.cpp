// The body scan against the parser it stands in for: same verdict, same member value.
#include "upload/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace morv::upload {
namespace {

// Checks the scan of `text` against a full parse of it.
void expect_as_parsed(const std::string& text, const std::string& name) {
  SCOPED_TRACE(text);
  JsonScan scan = scan_json(text, name);
  // With exceptions off, a syntax error gives a discarded value instead of a throw, so bad input
  // maps to not_json like any other verdict.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  JsonShape shape = parsed.is_discarded() ? JsonShape::not_json
                    : parsed.is_object()  ? JsonShape::object
                                          : JsonShape::other;
  // A failed ASSERT returns from this helper only, not from the test that called it. The member
  // checks below are skipped then, as they make sense only when both sides agree on the shape.
  ASSERT_EQ(scan.shape, shape);
  if (shape == JsonShape::object && parsed.contains(name)) {
    // The member is raw text, so it is parsed again and compared by value: for {"id" : 7 } the
    // scan gives "7". If the scan missed the member, the empty text would parse to a discarded
    // value and the check would fail.
    EXPECT_EQ(nlohmann::json::parse(scan.member, nullptr, false), parsed[name]);
  } else {
    EXPECT_TRUE(scan.member.empty()) << scan.member;
  }
}

TEST(JsonScan, AgreesWithTheParserOnHandPickedBodies) {
  const std::string cases[] = {R"({"id":42,"sku":"A"})",
                               R"({"id":"ab/c 1"})",
                               R"({"sku":["SKU must be unique."]})",
                               R"([1])",
                               R"("id")",
                               "12",
                               "-0",
                               "1.5e3",
                               "1e400",
                               "-1e-400",
                               "1E+2",
                               "01",
                               "1.",
                               ".5",
                               "-",
                               "1e",
                               "+1",
                               "123456789012345678901234567890",
                               std::string(400, '9'),
                               "",
                               " ",
                               "\xEF\xBB\xBF{\"id\":1}",
                               "\xEF\xBB{}",
                               "\xEF\xBB\xBF",
                               " {\"id\" : 7 } \r\n\t",
                               R"({"id":1,"id":"two"})",
                               R"({"id":{"id":3},"x":[{"id":4}]})",
                               R"({"\u0069d":5})",
                               R"({"i\"d":5,"id":6})",
                               R"({"id":[]})",
                               R"({"id":{}})",
                               R"({})",
                               R"([])",
                               "{,}",
                               R"({"a":1,})",
                               "[1,]",
                               "[,1]",
                               R"({"a" 1})",
                               R"({"a":1 "b":2})",
                               "{\"a\":1}x",
                               "[1 2]",
                               "tru",
                               "true",
                               "falsey",
                               "null",
                               "nul",
                               R"("\u00e9\ud83d\ude00")",
                               R"("\ud83d")",
                               R"("\ude00")",
                               R"("\ud83dx")",
                               R"("\ud83d\u0041")",
                               R"("\u12G4")",
                               R"("\x")",
                               R"("\/")",
                               "\"a\x01\"",
                               "\"\x7f\"",
                               "\"\xC3\xA9\"",
                               "\"\xC0\xAF\"",
                               "\"\xE0\x80\xAF\"",
                               "\"\xED\xA0\x80\"",
                               "\"\xF0\x9F\x98\x80\"",
                               "\"\xF4\x90\x80\x80\"",
                               "\"\xF5\x80\x80\x80\"",
                               "\"\xC3\"",
                               "\"abc",
                               R"({"id":-0})",
                               R"({"id":1.0})",
                               R"({"id":18446744073709551615})",
                               R"({"id":18446744073709551616})",
                               R"({"id":-9223372036854775809})",
                               "[[[[[[]]]]]]",
                               "{\"a\":\"\\u0000\"}",
                               std::string(1, '\0'),
                               std::string("{\"id\":1}\0", 9),
                               std::string("{\"id\":1} \0x]", 12),
                               std::string("[1,\0", 4)};
  for (const auto& text : cases) expect_as_parsed(text, "id");
  // Inside a string a raw NUL is a control character and makes the text not_json, unlike the NUL
  // after a complete value above.
  expect_as_parsed(std::string("{\"id\":\"a\0b\"}", 12), "id");
  // The scan keeps one byte per open container in a string instead of recursing, so this depth
  // must not exhaust the call stack.
  expect_as_parsed(std::string(100000, '[') + std::string(100000, ']'), "id");
}

// Random edits of valid bodies, biased towards the bytes JSON cares about.
TEST(JsonScan, AgreesWithTheParserOnMutatedBodies) {
  // The seeds cover an object with many value types, one with blanks and raw UTF-8 around an
  // escaped quote, one without "id", and an array whose "id" members are not top-level.
  const std::string seeds[] = {
      R"({"id":42,"sku":"SKU-1","name":"St\u00fchl \ud83d\ude00","price":"1.50","tags":[1,2.5e3,-0,true,false,null,{}],"kiv_data":{"en":"x"}})",
      "{ \"id\" : \"ab\\\"c\" , \"n\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\" }",
      R"({"sku":["SKU must be unique within this company."]})", R"([{"id":1},{"id":-12.5E-3}])"};
  // The NUL is added as a separate string because the literal converts only up to its first NUL.
  // The high bytes include those of the byte order mark and parts of multi-byte characters.
  const std::string alphabet =
      "{}[],:\"\\/ \t\n-+.eE0123456789uDdabfnrtlsx\x01\x7f\xC3\xA9\xED\xA0\xF0\x9F\xBB\xBF\xEF" +
      std::string(1, '\0');
  // The fixed seed repeats the same edits on every run, so a failing text can be reproduced.
  std::mt19937 random(20261215);
  for (int round = 0; round < 40000; ++round) {
    std::string text = seeds[round % 4];
    int edits = 1 + static_cast<int>(random() % 3);
    // An erase can shorten the text, and the modulo by its size below needs at least one byte.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = random() % text.size();
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<long>(at), c);
          break;
        default:
          // Takes out one to three bytes; near the end erase stops at the last byte.
          text.erase(at, 1 + random() % 3);
          break;
      }
    }
    expect_as_parsed(text, "id");
    // Failures inside the helper do not end this loop, so it stops here after the first differing
    // text instead of reporting up to 40000.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace morv::upload
