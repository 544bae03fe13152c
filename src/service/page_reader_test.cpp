// A listing page read through simdjson: where it reads a body at all, the very members (values,
// kinds of numbers, order, repeated names) that json_members builds; the bodies it leaves to
// json_members are those nlohmann may read otherwise.
#include "service/page_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "same_json.h"
#include "service/json_members.h"

namespace morv::service {
namespace {

using morv::test::same_json;
using nlohmann::ordered_json;

TEST(PageReader, BuildsWhatTheFullParseBuilds) {
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  struct Case {
    std::string body;
    bool read;  // simdjson reads it (else json_members judges it)
  } cases[] = {
      {R"({"count":2,"next":"http://svc/api/v2/products/?cursor=c1","results":[)"
       R"({"id":1,"sku":"A","name":"Chair","price":129.5,"kiv_data":{"link":{"en":"e"}}},)"
       R"({"id":"x2","sku":"B","stock":0,"dims":[1,2.0,-3,{"w":null}],"new":true}]})",
       true},
      // Numbers as nlohmann holds them: unsigned without a sign, signed with one, double with a
      // fraction or an exponent, the largest of each kind.
      {R"({"results":[{"a":0,"b":-1,"c":18446744073709551615,"d":-9223372036854775808,)"
       R"("e":9223372036854775808,"f":-0.0,"g":1e-400,"h":1E+2,"i":4.9e-324,"j":1.5e308}]})",
       true},
      // A name given twice: the last value, in the place of the first, at the root and inside.
      {R"({"next":null,"results":[{"id":1,"a":1,"b":2,"a":{"c":3,"c":[4]}}],"next":"http://svc/n"})",
       true},
      {R"({"results":{"not":"a list"},"count":"7"})", true},
      {R"({"ne\u0078t":"http://svc/\u00e9\ud83d\ude00","results":["\"next\":\"x\"",null,[]]})",
       true},
      {" \t\r\n{\"results\" : [ ] , \"count\" : 0 }\n ", true},
      {R"({"results":[],"x":{"y":[1,{"z":"\u0000\/\b\f\n\r\t"}]}})", true},
      // Left to json_members: nlohmann may read these otherwise.
      {R"({"results":[{"a":-0}]})", false},  // an unsigned 0 to simdjson, a signed one to nlohmann
      {R"({"results":[{"a":18446744073709551616}]})", false},  // beyond 64 bits: a double
      {R"({"results":[{"a":-9223372036854775809}]})", false},
      {"\xEF\xBB\xBF{\"results\":[]}", false},                // nlohmann skips a byte-order mark
      {std::string("{\"results\":[]}\0garbage", 22), false},  // nlohmann stops at a NUL
      {"{\"results\":" + deep + "}", false},
      // Not JSON objects to either.
      {R"([{"results":[]}])", false},
      {R"({"results":[1,]})", false},
      {R"({"results":[]} {})", false},
      {R"({"results":[],"count":1e999})", false},
      {"{\"results\":[\"\xff\"]}", false},
      {"{\"results\":[\"a\nb\"]}", false},
      {R"({"results":["\ud800"]})", false},
      {R"({"results":[tru]})", false},
      {"", false},
  };
  PageReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<ordered_json> want = json_members(c.body, {"count", "next", "results"});
    ASSERT_EQ(reader.read(c.body), c.read);
    if (!c.read) continue;
    ASSERT_TRUE(want);
    for (const char* name : {"count", "next", "results", "id"}) {
      SCOPED_TRACE(name);
      const std::optional<ordered_json> got = reader.member(name);
      const auto found = want->find(name);
      ASSERT_EQ(got.has_value(), found != want->end());
      if (got) {
        EXPECT_TRUE(same_json(*got, *found)) << got->dump() << " against " << found->dump();
      }
    }
    const auto results = want->find("results");
    ASSERT_EQ(reader.list_size("results").has_value(), results->is_array());
    if (!results->is_array()) continue;
    EXPECT_EQ(reader.list_size("results"), results->size());
    ordered_json elements = ordered_json::array();
    reader.each_element("results",
                        [&](ordered_json& element) { elements.push_back(std::move(element)); });
    EXPECT_TRUE(same_json(elements, *results)) << elements.dump();
  }
}

// The quick look at the first top-level "next": past members of every kind, never inside one.
TEST(PageReader, FirstNext) {
  struct Case {
    const char* body;
    std::optional<std::string_view> next;
  } cases[] = {
      {R"({"count":1,"next":"http://a/1","results":[]})", "http://a/1"},
      {" {\n \"results\" : [ {\"next\":\"http://b\"}, \"]\", [[]] ] ,\t\"next\" : \"http://a/2\" }",
       "http://a/2"},
      {R"({"x":{"a":"}","next":"http://b"},"y":-1.5e3,"z":true,"n":null,"next":"http://a/3"})",
       "http://a/3"},
      {R"({"note":"\"next\":\"http://b\"","next":"http://a/4"})", "http://a/4"},
      {R"({"next":"http://a/5","next":"http://a/6"})", "http://a/5"},  // the first: a hint
      {R"({"next":"http://a/7","results":[1,]})", "http://a/7"},       // what follows unread
      {R"({"next":null,"results":[]})", std::nullopt},
      {R"({"next":5})", std::nullopt},
      {R"({"next":"http:\/\/a"})", std::nullopt},  // an escape: left to the reading
      {R"({"ne\u0078t":"http://a"})", std::nullopt},
      {R"({"results":[],"count":1})", std::nullopt},
      {R"({"results":[}],"next":"http://a"})", std::nullopt},
      {R"({"results":[,"next":"http://a"})", std::nullopt},
      {R"({"results" "next":"http://a"})", std::nullopt},
      {R"([{"next":"http://a"}])", std::nullopt},
      {R"({"next":"http://a)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(first_next(c.body), c.next);
  }
}

}  // namespace
}  // namespace morv::service
