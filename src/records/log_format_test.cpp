/*
 * Pins the log's exact bytes and the shapes accepted as a log. Tables of cases run through the
 * serializer and the shape check, and two further checks chain parsing, normalization and
 * serialization.
 */
#include "records/log_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morv::records {
namespace {

using nlohmann::ordered_json;

// Compares whole strings, so a changed space, escape or member order fails.
TEST(SerializeLog, Bytes) {
  struct Case {
    const char* name;
    ordered_json doc;
    const char* expected;
  } cases[] = {
      {"fresh", fresh_log(), R"({"posted_skus": []})"},
      {"two SKUs", {{"posted_skus", {"A1", "B2"}}}, R"({"posted_skus": ["A1", "B2"]})"},
      {"non-ASCII and escapes",
       {{"posted_skus", {"Größe-1", "€5", "\xF0\x9F\x98\x80", "tab\there \"q\" \\", "\x7f"}}},
       R"({"posted_skus": ["Gr\u00f6\u00dfe-1", "\u20ac5", "\ud83d\ude00", )"
       R"("tab\there \"q\" \\", "\u007f"]})"},
      {"other members kept in order",
       ordered_json::parse(R"({ "zeta": {"by": "é", "n": [1, 2.5, null, true, {}]},
                                "posted_skus": [ "X" ],
                                "alpha": "a", "ü": [] })"),
       R"({"zeta": {"by": "\u00e9", "n": [1, 2.5, null, true, {}]}, "posted_skus": ["X"], )"
       R"("alpha": "a", "\u00fc": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_log(c.doc), c.expected);
  }
}

// The rejected cases differ from valid logs only in "unfinished": an array instead of an object, a
// fraction as id, an object as id.
TEST(LogShape, UnfinishedEntriesAreOptionalAndChecked) {
  struct Case {
    const char* text;
    bool log;
  } cases[] = {
      {R"({"posted_skus": []})", true},
      {R"({"posted_skus": ["A"], "unfinished": {"B": null, "C": 7, "D": "x-1"}})", true},
      {R"({"unfinished": {}, "posted_skus": []})", true},
      {R"({"posted_skus": [], "unfinished": []})", false},
      {R"({"posted_skus": [], "unfinished": {"B": 1.5}})", false},
      {R"({"posted_skus": [], "unfinished": {"B": {"id": 1}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_log_shape(ordered_json::parse(c.text)), c.log);
  }
  // The protocol's form: "unfinished" last, and gone when empty.
  EXPECT_EQ(serialize_log(normalized_log(ordered_json::parse(
                R"({"unfinished": {"B": null}, "posted_skus": ["A"], "note": 1})"))),
            R"({"posted_skus": ["A"], "note": 1, "unfinished": {"B": null}})");
  // An empty "unfinished" must vanish, leaving the plain form.
  EXPECT_EQ(serialize_log(
                normalized_log(ordered_json::parse(R"({"posted_skus": ["A"], "unfinished": {}})"))),
            R"({"posted_skus": ["A"]})");
}

}  // namespace
}  // namespace morv::records
