// The sandbox's product endpoints spoken to over plain HTTP: answers, refusals, members held as
// numbers or trimmed, and the lookup as the tests' hooks change products.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "sandbox_fixture.h"
#include "test_requests.h"

namespace morv::sandbox {
namespace {

using morv::testing::StartedSandbox;
using namespace morv::sandbox::testing;

// The rows run in order against one running sandbox, so the table reads as a single session: what
// one row creates, later rows find. A new row that creates a product shifts the ids the rows after
// it expect, and changes the listing checked at the end.
TEST(SandboxApi, AnswersAndRefusals) {
  Config config;
  // A SKU given here is a product from the start: it takes id 1 and has no name, as the final
  // listing shows. That is why the first create in the table answers id 2.
  config.existing_skus = {"OLD-1"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  // Refused creates use up no id: "A" gets 2, the duplicate and "OLD-1" are refused, and "a" then
  // gets 3. The kiv row needs product 2 to exist already, and the login row comes before the row
  // that presents the session token it returns.
  struct Case {
    const char* what;
    std::string method, path, body, token;
    int status;
    std::string answer;
  } cases[] = {
      {"login", "POST", "/api/v2/auth/login/", R"({"email":"demo@example.com","password":"demo"})",
       "", 200, R"({"token":"sandbox-session-1"})"},
      {"wrong password", "POST", "/api/v2/auth/login/",
       R"({"email":"demo@example.com","password":"nope"})", "", 401,
       R"({"detail":"Unable to log in with provided credentials."})"},
      {"login without password", "POST", "/api/v2/auth/login/", R"({"email":"demo@example.com"})",
       "", 400, R"({"password":["This field is required."]})"},
      {"me with the token", "GET", "/api/v2/auth/me/", "", TOKEN, 200,
       R"({"email":"demo@example.com"})"},
      {"me with a session", "GET", "/api/v2/auth/me/", "", "sandbox-session-1", 200,
       R"({"email":"demo@example.com"})"},
      {"no credentials", "POST", products, R"({"sku":"A","name":"n"})", "", 401,
       R"({"detail":"Authentication credentials were not provided."})"},
      {"unknown token", "GET", products, "", "guess", 401, R"({"detail":"Invalid token."})"},
      {"create", "POST", products, R"({"sku":"A","name":"Chair","colour":null})", TOKEN, 201,
       R"({"id":2,"sku":"A","name":"Chair","colour":null,"kiv_data":null})"},
      {"duplicate", "POST", products, R"({"sku":"A","name":"Again"})", TOKEN, 400,
       R"({"sku":["SKU must be unique within this company."]})"},
      {"existing SKU", "POST", products, R"({"sku":"OLD-1","name":"x"})", TOKEN, 400,
       R"({"sku":["SKU must be unique within this company."]})"},
      {"SKUs compared exactly", "POST", products, R"({"sku":"a","name":"lower"})", TOKEN, 201,
       R"({"id":3,"sku":"a","name":"lower","kiv_data":null})"},
      {"malformed JSON", "POST", products, R"({"sku":)", TOKEN, 400,
       R"({"detail":"JSON parse error: the body is not valid JSON."})"},
      {"not an object", "POST", products, R"(["A"])", TOKEN, 400,
       R"({"detail":"Invalid data: expected a JSON object."})"},
      {"SKU not a text", "POST", products, R"({"sku":7,"name":"n"})", TOKEN, 400,
       R"({"sku":["This field must be a non-empty text."]})"},
      {"kiv", "POST", products + "2/kiv-data/", R"({"kiv_custom":{"en":"x"}})", TOKEN, 201,
       R"({"id":2,"kiv_data":{"kiv_custom":{"en":"x"}}})"},
      {"kiv for no product", "POST", products + "99/kiv-data/", "{}", TOKEN, 404,
       R"({"detail":"Not found."})"},
      {"unknown path", "GET", "/api/v1/", "", TOKEN, 404, R"({"detail":"Not found."})"},
      {"body over 1 MiB", "POST", products, std::string(1024 * 1024 + 1, ' '), TOKEN, 413,
       R"({"detail":"Request body too large."})"},
  };
  // The EXPECT checks let the loop go on after a mismatch, and the trace names the row that
  // failed. When several rows fail, look at the first one, since later rows build on its state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange answer = send(service.url(), c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status);
    // Answers are compared as text, not as parsed JSON, so the order of members counts too: id
    // first, then the members as sent, kiv_data last.
    EXPECT_EQ(answer.body, c.answer);
  }
  // The listing shows what the table left behind: OLD-1 plus the two accepted creates. The kiv row
  // answered only id and kiv_data, and here its content appears inside product 2.
  EXPECT_EQ(
      send(service.url(), "GET", products).body,
      R"({"count":3,"next":null,"results":[{"id":1,"sku":"OLD-1","kiv_data":null},)"
      R"({"id":2,"sku":"A","name":"Chair","colour":null,"kiv_data":{"kiv_custom":{"en":"x"}}},)"
      R"({"id":3,"sku":"a","name":"lower","kiv_data":null}]})");
  // The log holds refused requests as well, including the 401s, the 404s and the 413. The one
  // added is the listing fetched just above, so another request sent before this line would change
  // the number.
  EXPECT_EQ(service.sandbox().requests().size(), std::size(cases) + 1);
  EXPECT_EQ(service.sandbox().requests()[0].path, "/api/v2/auth/login/");
}

TEST(SandboxApi, ListingFilteredBySku) {
  Config config;
  config.existing_skus = {"OLD-1"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  // The four creates get ids 2 to 5 in this order, after OLD-1 with id 1, and the answers below
  // name those ids. "A" and "a" differ only in case, so a lookup that ignored case would find two.
  for (const char* sku : {"A", "a", "A B ü", "A+B"}) {
    nlohmann::ordered_json product = {{"sku", sku}, {"name", "n"}};
    // An ASSERT, because one missing product would shift the ids of the ones after it and make the
    // rows below fail for the wrong reason.
    ASSERT_EQ(send(service.url(), "POST", products, product.dump()).status, 201);
  }
  // A filtered answer has no "next" member, unlike the plain listing, which carries it even when
  // it is null.
  const std::string none = R"({"count":0,"results":[]})";
  // The queries are written already percent-encoded. %C3%BC is the two UTF-8 bytes of "ü", and the
  // plus is sent as %2B because a bare "+" in a query is commonly read as a space, which would ask
  // for "A B" instead. An empty SKU finds nothing rather than turning the filter off.
  struct Case {
    const char* what;
    std::string query, answer;
  } cases[] = {
      {"exact match only", "?sku=A",
       R"({"count":1,"results":[{"id":2,"sku":"A","name":"n","kiv_data":null}]})"},
      {"SKU with spaces and non-ASCII", "?sku=A%20B%20%C3%BC",
       R"({"count":1,"results":[{"id":4,"sku":"A B ü","name":"n","kiv_data":null}]})"},
      {"encoded plus", "?sku=A%2BB",
       R"({"count":1,"results":[{"id":5,"sku":"A+B","name":"n","kiv_data":null}]})"},
      {"existing SKU", "?sku=OLD-1",
       R"({"count":1,"results":[{"id":1,"sku":"OLD-1","kiv_data":null}]})"},
      {"SKU not present", "?sku=B", none},
      {"prefix is not a match", "?sku=OLD", none},
      {"empty SKU", "?sku=", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange answer = send(service.url(), "GET", products + c.query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    // The log keeps two forms of the address: path stops before the "?", while target keeps the
    // query exactly as sent, still encoded.
    EXPECT_EQ(service.sandbox().requests().back().path, products);
    EXPECT_EQ(service.sandbox().requests().back().target, products + c.query);
  }
  // The empty token is passed explicitly because send otherwise supplies one the sandbox accepts.
  // The filter does not get round the check of credentials.
  EXPECT_EQ(send(service.url(), "GET", products + "?sku=A", "", "").status, 401);
  // Without the filter all five are counted, OLD-1 and the four created above.
  EXPECT_EQ(nlohmann::json::parse(send(service.url(), "GET", products).body)["count"], 5);
}

// One product, id 2, is carried through the whole table, and each PATCH row's expected answer
// includes what the accepted rows before it changed. A refused row is proved to have changed
// nothing by the next accepted answer: "Sofa" is refused with its bad price, and the later empty
// PATCH still answers "Armchair".
TEST(SandboxApi, UpdatesAndDeletes) {
  Config config;
  config.existing_skus = {"OLD-1"};
  // Only price is held as a number, so "129.00" is answered as 129.0, while width, which is not
  // listed, stays the text "40".
  config.numeric_members = {"price"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  // The path of the product made by the first row: OLD-1 has id 1, so that create gets 2.
  const std::string chair = products + "2/";
  const std::string not_found = R"({"detail":"Not found."})";
  // Sending the SKU the product already has is accepted, and only a different one gets this
  // answer. The id is stricter: it is refused even when the value sent is the current one.
  const std::string unchangeable_sku = R"({"sku":["The SKU of a product cannot be changed."]})";
  const std::string not_a_text = R"({"name":["This field must be a non-empty text."]})";
  // Row order matters most around the deletes. Product 1 must be gone before its SKU can be used
  // again, and that create gets id 3, not 1. Product 3 is then deleted while it has the highest
  // id, and the next create still gets 4, which shows that ids are not worked out from the
  // products left.
  struct Case {
    const char* what;
    std::string method, path, body, token;
    int status;
    std::string answer;
  } cases[] = {
      {"create", "POST", products, R"({"sku":"A","name":"Chair","price":"129.00","colour":"red"})",
       TOKEN, 201,
       R"({"id":2,"sku":"A","name":"Chair","price":129.0,"colour":"red","kiv_data":null})"},
      {"members sent change, the others stay", "PATCH", chair,
       R"({"name":"Armchair","price":"99.5"})", TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":"red","kiv_data":null})"},
      {"a new member goes after the others", "PATCH", chair, R"({"width":"40","colour":null})",
       TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":null,"width":"40",)"
       R"("kiv_data":null})"},
      {"the SKU restated", "PATCH", chair, R"({"sku":"A"})", TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":null,"width":"40",)"
       R"("kiv_data":null})"},
      {"a new SKU", "PATCH", chair, R"({"sku":"B","name":"x"})", TOKEN, 400, unchangeable_sku},
      {"another product's SKU", "PATCH", chair, R"({"sku":"OLD-1"})", TOKEN, 400, unchangeable_sku},
      {"SKU not a text", "PATCH", chair, R"({"sku":7})", TOKEN, 400,
       R"({"sku":["This field must be a non-empty text."]})"},
      {"empty name", "PATCH", chair, R"({"name":""})", TOKEN, 400, not_a_text},
      {"null name", "PATCH", chair, R"({"name":null})", TOKEN, 400, not_a_text},
      {"name not a text", "PATCH", chair, R"({"name":["x"]})", TOKEN, 400, not_a_text},
      {"id", "PATCH", chair, R"({"id":2})", TOKEN, 400,
       R"({"id":["This field cannot be changed."]})"},
      {"extra content", "PATCH", chair, R"({"kiv_data":{}})", TOKEN, 400,
       R"({"kiv_data":["Extra content is changed through its own endpoint."]})"},
      {"not a number: nothing applied", "PATCH", chair, R"({"name":"Sofa","price":"12,50"})", TOKEN,
       400, R"({"price":["A valid number is required."]})"},
      {"every error at once", "PATCH", chair, R"({"price":"x","name":"","id":1})", TOKEN, 400,
       R"({"name":["This field must be a non-empty text."],)"
       R"("price":["A valid number is required."],"id":["This field cannot be changed."]})"},
      {"malformed JSON", "PATCH", chair, R"({"name":)", TOKEN, 400,
       R"({"detail":"JSON parse error: the body is not valid JSON."})"},
      {"not an object", "PATCH", chair, R"(["name"])", TOKEN, 400,
       R"({"detail":"Invalid data: expected a JSON object."})"},
      {"unknown id before the body", "PATCH", products + "99/", R"({"name":""})", TOKEN, 404,
       not_found},
      {"id not in plain decimal", "PATCH", products + "02/", "{}", TOKEN, 404, not_found},
      {"id not a number", "PATCH", products + "A/", "{}", TOKEN, 404, not_found},
      {"PATCH without credentials", "PATCH", chair, R"({"name":"n"})", "", 401,
       R"({"detail":"Authentication credentials were not provided."})"},
      {"kiv", "POST", chair + "kiv-data/", R"({"kiv_custom":{"en":"x"}})", TOKEN, 201,
       R"({"id":2,"kiv_data":{"kiv_custom":{"en":"x"}}})"},
      {"the answer carries the extra content", "PATCH", chair, "{}", TOKEN, 200,
       R"({"id":2,"sku":"A","name":"Armchair","price":99.5,"colour":null,"width":"40",)"
       R"("kiv_data":{"kiv_custom":{"en":"x"}}})"},
      {"DELETE without credentials", "DELETE", products + "1/", "", "", 401,
       R"({"detail":"Authentication credentials were not provided."})"},
      {"delete", "DELETE", products + "1/", "", TOKEN, 204, ""},
      {"delete again", "DELETE", products + "1/", "", TOKEN, 404, not_found},
      {"update the deleted one", "PATCH", products + "1/", "{}", TOKEN, 404, not_found},
      {"kiv for the deleted one", "POST", products + "1/kiv-data/", "{}", TOKEN, 404, not_found},
      {"the deleted one is not looked up", "GET", products + "?sku=OLD-1", "", TOKEN, 200,
       R"({"count":0,"results":[]})"},
      {"its SKU is free, its id is not given again", "POST", products,
       R"({"sku":"OLD-1","name":"Back"})", TOKEN, 201,
       R"({"id":3,"sku":"OLD-1","name":"Back","kiv_data":null})"},
      {"delete the last one", "DELETE", products + "3/", "", TOKEN, 204, ""},
      {"ids still never repeat", "POST", products, R"({"sku":"C","name":"n"})", TOKEN, 201,
       R"({"id":4,"sku":"C","name":"n","kiv_data":null})"},
      {"delete with no id", "DELETE", products, "", TOKEN, 404, not_found},
  };
  // Where several things are wrong, the expected answers also fix which is reported. An unknown id
  // gives 404 even with an invalid body, and several bad members are reported together in one 400,
  // in an order that is not the order sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange answer = send(service.url(), c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  // Creation order, whatever was deleted in between.
  EXPECT_EQ(send(service.url(), "GET", products).body,
            R"({"count":2,"next":null,"results":[{"id":2,"sku":"A","name":"Armchair","price":99.5,)"
            R"("colour":null,"width":"40","kiv_data":{"kiv_custom":{"en":"x"}}},)"
            R"({"id":4,"sku":"C","name":"n","kiv_data":null}]})");
  // Only accepted PATCHes count: the name and price change, the width and colour change, the
  // restated SKU and the empty body. So a PATCH that alters nothing is still an update, while the
  // kiv-data POST is not.
  EXPECT_EQ(service.sandbox().updates(), 4);
  // Requests are counted by method whatever their answer, so the 21 are the 4 accepted PATCHes and
  // 17 refused with 400, 401 or 404. A row added to the table with either method has to be added
  // to these numbers.
  EXPECT_EQ(service.sandbox().count_requests("PATCH"), 21u);
  EXPECT_EQ(service.sandbox().count_requests("DELETE"), 5u);
}

// A member held as a number: what a create or a PATCH sends, and what is answered.
TEST(SandboxApi, NumericMembers) {
  Config config;
  config.numeric_members = {"price", "weight"};
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  // This text has two uses: it is the expected 400 body, and a row whose answer equals it is
  // treated as a refusal. It must therefore stay declared before the table.
  const std::string refused = R"({"price":["A valid number is required."]})";
  // Text is converted only when it is a plain decimal: an optional minus, no needless leading
  // zero, and digits on both sides of a point. "129" becomes the integer 129, while "129.00"
  // becomes 129.0, so the point decides the kind of number. A 1 followed by 400 zeros has the
  // right form but exceeds the largest double, about 1.8e308. A text of digits is accepted, yet
  // true and an object are refused.
  struct Case {
    std::string sent;      // the JSON value of "price"
    std::string answered;  // its JSON value as answered, or the 400's body
  } cases[] = {
      {R"("129.00")", "129.0"},
      {R"("129")", "129"},
      {R"("0")", "0"},
      {R"("-0.50")", "-0.5"},
      {R"("0.125")", "0.125"},
      {"7", "7"},  // numbers and null as sent
      {"7.25", "7.25"},
      {"null", "null"},
      {R"("")", refused},
      {R"("012")", refused},
      {R"("1.")", refused},
      {R"(".5")", refused},
      {R"("+1")", refused},
      {R"("-")", refused},
      {R"("-01")", refused},
      {R"("1.2.3")", refused},
      {R"("1)" + std::string(400, '0') + R"(")", refused},  // beyond a double
      {R"("1e3")", refused},
      {R"(" 1")", refused},
      {R"("12,50")", refused},
      {R"("abc")", refused},
      {"true", refused},
      {R"({"amount":1})", refused},
  };
  // Counts accepted creates only, so it predicts the next id. A refused row leaves it alone, and
  // the next row tries the same id and SKU again; with S9, for example, every refusal after the
  // eighth accepted row is due to the price and never to a duplicate SKU.
  int created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const bool accepted = c.answered != refused;
    const std::string id = std::to_string(created + 1);
    // The sent value is pasted in as raw JSON, so a row can be a text, a number, null or an object
    // without any conversion on the test's side.
    Exchange answer = send(service.url(), "POST", products,
                           R"({"sku":"S)" + id + R"(","name":"n","price":)" + c.sent + "}");
    EXPECT_EQ(answer.status, accepted ? 201 : 400);
    if (accepted) {
      ++created;
      EXPECT_EQ(answer.body, R"({"id":)" + id + R"(,"sku":"S)" + id + R"(","name":"n","price":)" +
                                 c.answered + R"(,"kiv_data":null})");
    } else {
      EXPECT_EQ(answer.body, c.answered);
    }
    // A PATCH of the first product judges and converts the same way, or changes nothing.
    Exchange patched =
        send(service.url(), "PATCH", products + "1/", std::string(R"({"price":)") + c.sent + "}");
    // Product 1 exists from the first row on, because that row is accepted; a refused row placed
    // first would get 404 here. The same value must be judged alike on both routes, with 200 in
    // place of 201.
    EXPECT_EQ(patched.status, accepted ? 200 : 400);
    EXPECT_EQ(patched.body, accepted ? R"({"id":1,"sku":"S1","name":"n","price":)" + c.answered +
                                           R"(,"kiv_data":null})"
                                     : refused);
  }
  // Every numeric member is judged; members not listed are kept as sent.
  Exchange both = send(service.url(), "POST", products,
                       R"({"sku":"X","name":"n","price":"x","weight":"y","size":"12"})");
  // Both bad members are named in one answer, and size is not, since it is not a listed member.
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(
      both.body,
      R"({"price":["A valid number is required."],"weight":["A valid number is required."]})");
  // Eight rows were accepted above, so this product gets id 9; the refused creates took no ids.
  // "12" stays a text.
  EXPECT_EQ(send(service.url(), "POST", products, R"({"sku":"Y","name":"n","size":"12"})").body,
            R"({"id":9,"sku":"Y","name":"n","size":"12","kiv_data":null})");
}

// With trim_texts, texts are stored without the spaces and tabs at either end (not line breaks,
// not the SKU), on a create and on a PATCH.
TEST(SandboxApi, TrimmedTexts) {
  Config config;
  config.trim_texts = true;
  StartedSandbox service(config);
  const std::string products = "/api/v2/products/";
  // In these raw strings \t and \n reach the sandbox as JSON escapes, and it decodes them to a tab
  // and a line break. " \tChair \t" is stored as "Chair", "x\n" keeps its line break, two spaces
  // become an empty text, the SKU keeps its trailing space, and the number 5 is untouched.
  EXPECT_EQ(send(service.url(), "POST", products,
                 R"({"sku":"A ","name":" \tChair \t","note":"x\n","blank":"  ","n":5})")
                .body,
            R"({"id":1,"sku":"A ","name":"Chair","note":"x\n","blank":"","n":5,"kiv_data":null})");
  EXPECT_EQ(send(service.url(), "PATCH", products + "1/", R"({"name":"Lamp  "})").body,
            R"({"id":1,"sku":"A ","name":"Lamp","note":"x\n","blank":"","n":5,"kiv_data":null})");
}

// The lookup answers each product's members as the service holds them and its extra content
// (null when none was attached); the test hooks change products behind the client's back.
TEST(SandboxApi, LookupShowsMembersAndExtraContentAsChangedBehindTheClient) {
  Config config;
  config.existing_skus = {"OLD-1"};
  StartedSandbox service(config);
  Sandbox& sandbox = service.sandbox();
  // seed_product returns the new id, 2 here because OLD-1 has 1. The kiv_data given with the
  // members is held as the product's extra content, as if it had been attached through its
  // endpoint.
  EXPECT_EQ(
      sandbox.seed_product(nlohmann::ordered_json::parse(
          R"({"sku":"A","name":"Chair","price":129.0,"kiv_data":{"kiv_custom":{"en":"x"}}})")),
      2);
  EXPECT_EQ(sandbox.seed_product({{"sku", "B"}, {"name", "Table"}}), 3);
  EXPECT_EQ(lookup(service.url(), "A"),
            R"({"count":1,"results":[{"id":2,"sku":"A","name":"Chair","price":129.0,)"
            R"("kiv_data":{"kiv_custom":{"en":"x"}}}]})");
  EXPECT_EQ(lookup(service.url(), "B"),
            R"({"count":1,"results":[{"id":3,"sku":"B","name":"Table","kiv_data":null}]})");

  // An edit may restate the SKU but not change it. The price is replaced in its place, the new
  // member goes after the existing ones, and a null kiv_data clears the extra content.
  EXPECT_TRUE(sandbox.edit_product(
      "A", nlohmann::ordered_json::parse(R"({"price":"99","sku":"A","kiv_data":null,"new":1})")));
  EXPECT_TRUE(sandbox.edit_product("B", {{"kiv_data", {{"kiv_size", "L"}}}}));
  // An unknown SKU is reported by false, whereas a forbidden change throws, as the table below
  // checks.
  EXPECT_FALSE(sandbox.edit_product("Z", {{"name", "n"}}));
  EXPECT_EQ(lookup(service.url(), "A"),
            R"({"count":1,"results":[{"id":2,"sku":"A","name":"Chair","price":"99","new":1,)"
            R"("kiv_data":null}]})");
  EXPECT_EQ(lookup(service.url(), "B"), R"({"count":1,"results":[{"id":3,"sku":"B","name":"Table",)"
                                        R"("kiv_data":{"kiv_size":"L"}}]})");

  EXPECT_TRUE(sandbox.remove_product("A"));
  EXPECT_FALSE(sandbox.remove_product("A"));
  EXPECT_EQ(lookup(service.url(), "A"), R"({"count":0,"results":[]})");
  // A removed product is gone for the HTTP side too, under the id it had.
  EXPECT_EQ(send(service.url(), "PATCH", "/api/v2/products/2/", "{}").status, 404);
  // The SKU can be used again once removed, but the product gets a fresh id, 4, rather than its
  // old 2.
  EXPECT_EQ(sandbox.seed_product({{"sku", "A"}}), 4);

  // Each call must throw before it changes anything. The count after the loop would show a product
  // left behind by a refused seed.
  struct Misuse {
    const char* what;
    std::function<void()> call;
  } misuses[] = {
      {"seed without SKU",
       [&] {
         sandbox.seed_product({{"name", "n"}});
       }},
      {"seed with an empty SKU",
       [&] {
         sandbox.seed_product({{"sku", ""}});
       }},
      {"seed an existing SKU",
       [&] {
         sandbox.seed_product({{"sku", "OLD-1"}});
       }},
      {"seed with an id",
       [&] {
         sandbox.seed_product({{"sku", "N"}, {"id", 9}});
       }},
      {"edit the id",
       [&] {
         sandbox.edit_product("B", {{"id", 9}});
       }},
      {"edit the SKU",
       [&] {
         sandbox.edit_product("B", {{"sku", "C"}});
       }},
  };
  for (const auto& misuse : misuses) {
    SCOPED_TRACE(misuse.what);
    EXPECT_THROW(misuse.call(), std::invalid_argument);
  }
  // The three are OLD-1, B and the A seeded again with id 4.
  EXPECT_EQ(nlohmann::json::parse(send(service.url(), "GET", "/api/v2/products/").body)["count"],
            3);
  // Five lookups, one PATCH and the listing just above make seven.
  EXPECT_EQ(sandbox.requests().size(), 7u);  // the hooks are not requests
}

// The listing's keyset pages: as many as asked (cut to the cap), each "next" on this service,
// products created or deleted between pages neither repeated nor skipped when there throughout,
// a cursor the sandbox did not make refused, a service that does not page, and gzip when asked.
TEST(SandboxListing, KeysetPages) {
  Config config;
  // The cap is below the number of products, so the seven need more than one page even when 1000
  // are asked for.
  config.page_size_max = 3;
  StartedSandbox service(config);
  for (int i = 1; i <= 7; ++i) {
    service.sandbox().seed_product({{"sku", "P" + std::to_string(i)}, {"name", "n"}});
  }
  // Takes a path with its query, not a full URL, because send gets the service's address
  // separately. That is why each "next" has the prefix cut off before it is used.
  auto page = [&](const std::string& target) {
    return nlohmann::ordered_json::parse(send(service.url(), "GET", target).body);
  };
  auto skus = [](const nlohmann::ordered_json& answer) {
    std::vector<std::string> found;
    for (const auto& product : answer["results"]) found.push_back(product["sku"]);
    return found;
  };
  const std::string prefix = service.url();
  nlohmann::ordered_json first = page("/api/v2/products/?page_size=1000");
  EXPECT_EQ(first["count"], 7);
  EXPECT_EQ(skus(first), (std::vector<std::string>{"P1", "P2", "P3"}));
  ASSERT_TRUE(first["next"].is_string());
  const std::string next = first["next"];
  // rfind with position 0 tests whether the text starts with this. The link carries the page size
  // after the cut, 3 and not 1000. It is an ASSERT because the substr below relies on the prefix
  // being there.
  ASSERT_EQ(next.rfind(prefix + "/api/v2/products/?page_size=3&cursor=", 0), 0u) << next;
  // Between the pages P2 goes (already read), P5 goes (not yet read), P8 comes.
  service.sandbox().remove_product("P2");
  // These removals tell a keyset from an offset. Skipping three of the products now left, P1, P3,
  // P4, P6, P7 and P8, would start at P6 and lose P4; continuing after P3 gives P4, P6 and P7.
  service.sandbox().remove_product("P5");
  service.sandbox().seed_product({{"sku", "P8"}, {"name", "n"}});
  nlohmann::ordered_json second = page(next.substr(prefix.size()));
  // The count is of the products there now, 7 less 2 plus 1, and not the number when the first
  // page was read.
  EXPECT_EQ(second["count"], 6);
  EXPECT_EQ(skus(second), (std::vector<std::string>{"P4", "P6", "P7"}));
  nlohmann::ordered_json last = page(second["next"].get<std::string>().substr(prefix.size()));
  EXPECT_EQ(skus(last), (std::vector<std::string>{"P8"}));
  // The last page is marked by a null "next", which is what ends a client's loop.
  EXPECT_TRUE(last["next"].is_null());
  EXPECT_EQ(skus(page("/api/v2/products/?page_size=2")), (std::vector<std::string>{"P1", "P3"}));

  EXPECT_EQ(send(service.url(), "GET", "/api/v2/products/?page_size=2&cursor=made-up").status, 400);
  EXPECT_EQ(send(service.url(), "GET", "/api/v2/products/?page_size=0").status, 400);

  // Asked for gzip, the listing comes compressed.
  httplib::Client client(service.url());
  // Keeps httplib from unpacking the body itself, so the answer is taken as it was sent.
  client.set_decompress(false);
  auto zipped = client.Get("/api/v2/products/",
                           {{"Authorization", "Bearer " + TOKEN}, {"Accept-Encoding", "gzip"}});
  // The result is empty when the request itself failed, and it must not be dereferenced then.
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");

  Config flat;
  flat.no_paging = true;
  StartedSandbox whole(flat);
  for (int i = 1; i <= 3; ++i) whole.sandbox().seed_product({{"sku", "W" + std::to_string(i)}});
  const auto everything =
      nlohmann::ordered_json::parse(send(whole.url(), "GET", "/api/v2/products/?page_size=1").body);
  // The member is absent altogether, not null as on a last page, and the page_size of 1 is
  // ignored: all three products come at once.
  EXPECT_FALSE(everything.contains("next"));
  EXPECT_EQ(everything["results"].size(), 3u);
}

// The listing keeps each product's text between pages: what it answers is still every product as
// it is now, after a PATCH, new extra content or a change behind the client's back, byte for byte
// as the product is rendered, compressed or not.
TEST(SandboxListing, ShowsEachProductAsItIsNow) {
  StartedSandbox service;
  Sandbox& sandbox = service.sandbox();
  sandbox.seed_product({{"sku", "A"}, {"name", "Chair"}});
  sandbox.seed_product({{"sku", "B"}, {"name", "Table"}, {"kiv_data", {{"custom", "x"}}}});
  sandbox.seed_product({{"sku", "C"}, {"name", "Lamp"}});
  const auto listing = [&] { return send(service.url(), "GET", "/api/v2/products/").body; };
  // This first listing must come before the changes. It gives the sandbox the chance to keep the
  // three texts, so that a stale one would show up in the second listing.
  EXPECT_EQ(
      listing(),
      R"({"count":3,"next":null,"results":[{"id":1,"sku":"A","name":"Chair","kiv_data":null},)"
      R"({"id":2,"sku":"B","name":"Table","kiv_data":{"custom":"x"}},)"
      R"({"id":3,"sku":"C","name":"Lamp","kiv_data":null}]})");
  // Each product is changed by a different route: the first by PATCH, the second through its
  // kiv-data endpoint, the third by a hook. A route that failed to renew the kept text would show
  // as one wrong product.
  EXPECT_EQ(send(service.url(), "PATCH", "/api/v2/products/1/", R"({"name":"Stool"})").status, 200);
  EXPECT_EQ(send(service.url(), "POST", "/api/v2/products/2/kiv-data/", R"({"custom":"y"})").status,
            201);
  ASSERT_TRUE(sandbox.edit_product("C", {{"price", 5}}));
  const std::string now =
      R"({"count":3,"next":null,"results":[{"id":1,"sku":"A","name":"Stool","kiv_data":null},)"
      R"({"id":2,"sku":"B","name":"Table","kiv_data":{"custom":"y"}},)"
      R"({"id":3,"sku":"C","name":"Lamp","price":5,"kiv_data":null}]})";
  EXPECT_EQ(listing(), now);
  // This client is left to decompress, unlike the one in the paging test, so the body can be
  // compared with the same text as the uncompressed listing.
  httplib::Client client(service.url());
  auto unzipped = client.Get("/api/v2/products/",
                             {{"Authorization", "Bearer " + TOKEN}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(unzipped);
  EXPECT_EQ(unzipped->body, now);
}

}  // namespace
}  // namespace morv::sandbox
