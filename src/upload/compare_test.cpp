/*
 * Pins down how an upload decides what differs between a row and the service's product, from
 * single values up to whole rows and journal entries. Literal JSON is run through values_equal,
 * format_value and compare_row, and the results are checked against written expectations. lines_of
 * flattens a row comparison into strings, so order and exact JSON form are tested too. The last
 * test passes compare_row's result on to update_entry, which needs the product and the comparison
 * together.
 */
#include "upload/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv_input/header.h"

namespace morv::upload {
namespace {

using nlohmann::ordered_json;
using service::ProductId;

// Malformed JSON in a table throws and so fails the test. ordered_json keeps members in the order
// written, which the expected dumps depend on.
ordered_json json(const char* text) { return ordered_json::parse(text); }

// Two plain decimal texts are compared exactly, but a text meets a JSON number through the nearest
// double. The text 9007199254740993 therefore equals the number 9007199254740992, because 2^53 + 1
// rounds to 2^53, while two thirty-digit texts that differ in the last digit stay unequal.
TEST(Compare, ValuesEqual) {
  struct Case {
    // Both sides are JSON source, so the inner quotes decide the type: R"("129")" is a text, "129"
    // a number.
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      // plain decimals, as text or number, by value
      {R"("129")", R"("129.00")", true},
      {R"("129")", "129", true},
      {"129", "129.0", true},
      {R"("129.50")", "129.5", true},
      {R"("-0")", "0", true},
      {R"("-0.00")", R"("0")", true},
      {R"("-1")", R"("1")", false},
      {R"("0.5")", "0.5", true},
      {"1e20", R"("100000000000000000000")", true},
      {"1.5e-7", R"("0.00000015")", true},
      {"-2.5E+3", R"("-2500")", true},
      // exact: no rounding through a double, whatever the length
      {R"("123456789012345678901234567890")", R"("123456789012345678901234567890.000")", true},
      {R"("123456789012345678901234567890")", R"("123456789012345678901234567891")", false},
      {R"("0.1")", R"("0.10000000000000000001")", false},
      {"9007199254740993", R"("9007199254740992")", false},
      // a decimal text against a number the service holds: the double nearest to the text
      {R"("0.12345678901234567")", "0.12345678901234566", true},
      {R"("0.12345678901234567")", "0.1234567890123457", false},
      {R"("1.0000000000000001")", "1", true},
      {R"("9007199254740993")", "9007199254740992", true},
      {R"(" 3.50 ")", "3.5", true},
      // texts without the spaces and tabs at either end; line breaks are the value's own
      {R"("Chair ")", R"("Chair")", true},
      {R"("\tChair")", R"("Chair")", true},
      {R"("Chair\n")", R"("Chair")", false},
      {R"("a\r\nb")", R"("a\nb")", false},
      {R"("a  b")", R"("a b")", false},
      {"18446744073709551615", R"("18446744073709551615.0")", true},
      // not plain decimals: texts, compared by their characters
      {R"("0129")", R"("129")", false},
      {R"("0129")", "129", false},
      {R"("1e2")", "100", false},
      {R"("1e2")", R"("1e2")", true},
      {R"("1.")", R"("1")", false},
      {R"(".5")", R"("0.5")", false},
      {R"("+1")", R"("1")", false},
      {R"("129 ")", R"("129")", true},
      {R"("abc")", R"("abc")", true},
      {R"("abc")", R"("ABC")", false},
      {R"("Größe")", R"("Größe")", true},
      // empty
      {"null", R"("")", true},
      {"null", "null", true},
      {R"("")", R"(" ")", true},
      {R"("")", "0", false},
      {"null", "false", false},
      // booleans are their JSON texts
      {"true", R"("true")", false},
      {"true", "true", true},
      {"true", "false", false},
      // objects member by member, a missing member as null; arrays element by element
      {R"({"en":"a"})", R"({"en":"a","de":""})", true},
      {R"({"en":"a"})", R"({"de":null,"en":"a"})", true},
      {R"({"en":"a"})", R"({"en":"b"})", false},
      {R"({"en":"a"})", R"({"en":"a","de":"x"})", false},
      {R"({"n":"2.0"})", R"({"n":2})", true},
      {"{}", "null", true},
      {R"({"en":"","x":{"y":null}})", R"("")", true},
      {R"({"en":"x"})", R"("x")", false},
      {R"([1,"2"])", R"(["1.0",2])", true},
      {"[1]", "[1,2]", false},
      {"[]", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(values_equal(json(c.a), json(c.b)), c.equal);
    // The swapped call demands symmetry: a member missing on the left must count the same as one
    // missing on the right.
    EXPECT_EQ(values_equal(json(c.b), json(c.a)), c.equal);
  }
}

// A document nested beyond any real one is compared without exhausting the stack.
TEST(Compare, DeepDocumentIsUnequalNotACrash) {
  ordered_json deep = ordered_json::object();
  ordered_json* at = &deep;
  // The assignment returns the stored child, so at moves one level down per turn. No object gets a
  // second member, so the child it points to is not moved while the chain grows.
  for (int i = 0; i < 100000; ++i) at = &((*at)["a"] = ordered_json::object());
  // Too much depth must come out as a difference, even for a document compared with itself, and as
  // not empty, although a shallow nest of empty members counts as empty in the table above.
  EXPECT_FALSE(values_equal(deep, deep));
  EXPECT_FALSE(is_empty_value(deep));
}

TEST(Compare, FormatValue) {
  struct Case {
    // A char pointer or std::string becomes a JSON text without being parsed, so objects and
    // arrays go through json().
    ordered_json value;
    const char* shown;
  } cases[] = {
      {"Lamp", R"("Lamp")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\shop)", R"("C:\\shop")"},
      {"tab\there \x7f", "\"tab\\there \x7f\""},
      {"two\nlines\x1b[31m", R"("two\nlines\u001b[31m")"},
      {"Größe", R"("Größe")"},
      {129, "129"},
      {-3, "-3"},
      {12.5, "12.5"},
      {true, "true"},
      {nullptr, "(none)"},
      {json(R"({"en":"a","n":1})"), R"({"en":"a","n":1})"},
      {json(R"(["a",2])"), R"(["a",2])"},
      {std::string("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_value(c.value), c.shown);
  }
}

// Column names by the place they fill: the last of names equal when lower-cased.
TEST(Compare, KivColumnNames) {
  // kiv:link:EN and kiv:Link:en both lower-case to the place link, en, so the later header gives
  // the name. kiv:l: fills the place l with an empty second part, which is not the same place as l
  // alone.
  csv_input::ColumnPlan plan(csv_input::Header(
      {"sku", "name", "kiv:Custom", "kiv:link:EN", "kiv:link:de", "kiv:Link:en", "kiv:l:"}));
  KivColumns columns(plan);
  EXPECT_EQ(columns.name("custom"), "kiv:Custom");
  EXPECT_EQ(columns.name("link", "en"), "kiv:Link:en");
  EXPECT_EQ(columns.name("link", "de"), "kiv:link:de");
  EXPECT_EQ(columns.name("l", ""), "kiv:l:");
  EXPECT_EQ(columns.name("l"), "kiv:l");  // no such column: made up from the place
  EXPECT_EQ(columns.name("link"), "kiv:link");
}

// The comparison as lines: "member: old → new", "not compared: m", "PATCH {...}",
// "kiv:col: old → new", "kiv {...}".
std::vector<std::string> lines_of(const RowComparison& compared) {
  std::vector<std::string> lines;
  for (const auto& change : compared.changes) {
    lines.push_back(change.member + ": " + format_value(change.old_value) + " → " +
                    format_value(change.new_value));
  }
  for (const auto& member : compared.not_compared) lines.push_back("not compared: " + member);
  // An empty patch adds no line, so an expectation without PATCH means that no product member is
  // to be sent.
  if (!compared.patch.empty()) lines.push_back("PATCH " + compared.patch.dump());
  for (const auto& change : compared.kiv_changes) {
    lines.push_back(change.column + ": " + format_value(change.old_value) + " → " +
                    format_value(change.new_value));
  }
  // Tested for presence, not emptiness: an optional holding {} would still add a line.
  if (compared.kiv_document) lines.push_back("kiv " + compared.kiv_document->dump());
  return lines;
}

TEST(Compare, RowWithProduct) {
  const auto keep = BlankCells::keep;
  const auto clear = BlankCells::clear;
  struct Case {
    const char* name;
    const char* post_data;
    const char* kiv_data;
    // What the service returned for the product. A member of the row that is absent here cannot be
    // compared and is reported as such, like weight below.
    const char* members;
    // The expected document is the merged whole, not just the changes: link.en "v" laid over
    // {"other":"o","link":{"fr":"f","en":"u"}} changes en in place and carries other and fr along.
    // The text null means that the product has no extra content.
    const char* service_kiv;
    // keep leaves the row's empty cells out; clear sends them as empty text, but only over a
    // value: name "" over "Lamp" is sent, size "" over null is not.
    BlankCells blank;
    // In the order lines_of writes them; an empty list means nothing differs, nothing is sent and
    // no member was left uncompared.
    std::vector<std::string> lines;
  } cases[] = {
      {"equal values, numbers by value",
       R"({"sku":"A","name":"Lamp","price":"129.00"})",
       "{}",
       R"({"sku":"A","name":"Lamp","price":129})",
       "null",
       keep,
       {}},
      {"changed members in the row's order; sku never sent",
       R"({"sku":"a","price":"130","name":"Lamp 2"})",
       "{}",
       R"({"name":"Lamp","sku":"A","price":129})",
       "null",
       keep,
       {R"(price: 129 → "130")", R"(name: "Lamp" → "Lamp 2")",
        R"(PATCH {"price":"130","name":"Lamp 2"})"}},
      {"blank cells kept: left out",
       R"({"sku":"A","name":"","colour":null})",
       "{}",
       R"({"sku":"A","name":"Lamp","colour":"red"})",
       "null",
       keep,
       {}},
      {"blank cells cleared: sent as empty text, unless already empty",
       R"({"sku":"A","name":"","colour":null,"size":""})",
       "{}",
       R"({"sku":"A","name":"Lamp","colour":"red","size":null})",
       "null",
       clear,
       {R"(name: "Lamp" → "")", R"(colour: "red" → "")", R"(PATCH {"name":"","colour":""})"}},
      {"members not returned, or returned as object or array, are not compared",
       R"({"sku":"A","weight":"2","tags":"x","dims":"","name":"N"})",
       "{}",
       R"({"sku":"A","name":"M","tags":["x"],"dims":{"w":1}})",
       "null",
       keep,
       {R"(name: "M" → "N")", "not compared: weight", "not compared: tags", "not compared: dims",
        R"(PATCH {"name":"N"})"}},
      {"kiv onto none: blank members kept out",
       R"({"sku":"A"})",
       R"({"custom":"x","link":{"en":"u","de":null},"empty":""})",
       R"({"sku":"A"})",
       "null",
       keep,
       {R"(kiv:Custom: (none) → "x")", R"(kiv:Link:en: (none) → "u")",
        R"(kiv {"custom":"x","link":{"en":"u"}})"}},
      {"kiv laid over the service's document, which keeps its other members",
       R"({"sku":"A"})",
       R"({"link":{"en":"v"}})",
       R"({"sku":"A"})",
       R"({"other":"o","link":{"fr":"f","en":"u"}})",
       keep,
       {R"(kiv:Link:en: "u" → "v")", R"(kiv {"other":"o","link":{"fr":"f","en":"v"}})"}},
      {"kiv equal to the service's: not sent",
       R"({"sku":"A"})",
       R"({"link":{"en":"u"},"weight":"2.50"})",
       R"({"sku":"A"})",
       R"({"weight":2.5,"other":"o","link":{"en":"u","fr":"f"}})",
       keep,
       {}},
      {"kiv blank cleared over a value",
       R"({"sku":"A"})",
       R"({"link":{"en":null},"custom":""})",
       R"({"sku":"A"})",
       R"({"link":{"en":"u"},"custom":"c"})",
       clear,
       {R"(kiv:Link:en: "u" → "")", R"(kiv:Custom: "c" → "")",
        R"(kiv {"link":{"en":""},"custom":""})"}},
      {"kiv blank cleared over nothing: nothing to send",
       R"({"sku":"A"})",
       R"({"link":{"en":null},"custom":""})",
       R"({"sku":"A"})",
       "null",
       clear,
       {}},
      {"a plain value gives way to the row's map: one change of the key",
       R"({"sku":"A"})",
       R"({"link":{"en":"u","de":"d"}})",
       R"({"sku":"A"})",
       R"({"link":"x"})",
       keep,
       {R"(kiv:link: "x" → {"en":"u","de":"d"})", R"(kiv {"link":{"en":"u","de":"d"}})"}},
      {"an empty plain value becomes the map",
       R"({"sku":"A"})",
       R"({"link":{"en":"u"}})",
       R"({"sku":"A"})",
       R"({"link":""})",
       keep,
       {R"(kiv:Link:en: (none) → "u")", R"(kiv {"link":{"en":"u"}})"}},
      {"a map gives way to the row's plain value",
       R"({"sku":"A"})",
       R"({"custom":"x"})",
       R"({"sku":"A"})",
       R"({"custom":{"en":"u"}})",
       keep,
       {R"(kiv:Custom: {"en":"u"} → "x")", R"(kiv {"custom":"x"})"}},
      {"a service document that is not an object counts as {}",
       R"({"sku":"A"})",
       R"({"custom":"x"})",
       R"({"sku":"A"})",
       R"("junk")",
       keep,
       {R"(kiv:Custom: (none) → "x")", R"(kiv {"custom":"x"})"}},
      {"a service document that is not an object, nothing laid: not sent",
       R"({"sku":"A"})",
       R"({"custom":null})",
       R"({"sku":"A"})",
       "[1]",
       keep,
       {}},
  };
  // Changes at link.en are expected under kiv:Link:en, the later of its two headers. No column
  // stands for link alone, hence the made-up kiv:link where a whole map replaces a plain value.
  KivColumns columns(csv_input::ColumnPlan(csv_input::Header(
      {"sku", "name", "kiv:Custom", "kiv:link:EN", "kiv:link:de", "kiv:Link:en"})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::ProductState product{service::ProductId::number("7"), json(c.members),
                                  json(c.service_kiv)};
    RowComparison compared =
        compare_row(json(c.post_data), json(c.kiv_data), product, c.blank, columns);
    EXPECT_EQ(lines_of(compared), c.lines);
    // The plan shows a change exactly when the document is sent.
    EXPECT_EQ(compared.kiv_document.has_value(), !compared.kiv_changes.empty());
  }
}

// An update's line holds only what it writes: the changed members, and the extra-content
// documents when one is sent.
TEST(Compare, JournalEntryOfAnUpdate) {
  service::ProductState product{ProductId::number("5"),
                                ordered_json{{"sku", "A"}, {"name", "Lamp"}, {"price", 10}},
                                ordered_json{{"custom", "old"}}};
  KivColumns columns(csv_input::ColumnPlan(csv_input::Header({"sku", "kiv:custom"})));
  // The name is equal and sku is never sent, so price alone is left to write. The entry keeps each
  // side's own form: the number 10 before, the text "11" after.
  RowComparison compared =
      compare_row(ordered_json{{"sku", "A"}, {"name", "Lamp"}, {"price", "11"}},
                  ordered_json{{"custom", "new"}}, product, BlankCells::keep, columns);
  records::JournalEntry entry = update_entry("A", product, compared);
  EXPECT_EQ(entry.id, ProductId::number("5"));
  EXPECT_EQ(entry.action, records::JournalAction::update);
  EXPECT_EQ(entry.before, ordered_json({{"price", 10}}));
  EXPECT_EQ(entry.after, ordered_json({{"price", "11"}}));
  EXPECT_EQ(entry.kiv_before, ordered_json({{"custom", "old"}}));
  EXPECT_EQ(entry.kiv_after, ordered_json({{"custom", "new"}}));

  // The product still holds price 10 and custom "old", so price differs again, but custom now
  // matches and no extra-content document is made.
  compared = compare_row(ordered_json{{"sku", "A"}, {"price", "12"}},
                         ordered_json{{"custom", "old"}}, product, BlankCells::keep, columns);
  entry = update_entry("A", product, compared);
  // Null on both sides records that no extra content was written, even though the product holds
  // some.
  EXPECT_TRUE(entry.kiv_before.is_null());
  EXPECT_TRUE(entry.kiv_after.is_null());
}

}  // namespace
}  // namespace morv::upload
