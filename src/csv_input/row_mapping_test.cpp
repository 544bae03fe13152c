/*
 * Checks how a CSV row becomes the product document and the extra-content document. Texts pass
 * through a Header and a Record into a Row, which map_row turns into JSON under a ColumnPlan made
 * from the same header. Written cases pin the single rules, and random headers compare the planned
 * result with a slower mapping that settles collisions one member at a time. Other tests use the
 * finished documents through the library's own lookups and check how a Row answers for repeated,
 * absent and surplus values.
 */
#include "csv_input/row_mapping.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "csv_input/kiv.h"

namespace morv::csv_input {
namespace {

// A record from texts; "\x01" stands for a value the record lacks (it ends there).
Record make_record(const std::vector<std::string>& values, std::vector<std::string>& storage) {
  // The texts are copied into the caller's storage, which outlives this call, so a field that only
  // refers to its text can still be read after the return. Filling the same storage again replaces
  // the earlier texts.
  storage = values;
  Record record;
  for (const auto& value : storage) {
    // Ends the record instead of skipping one value, so an absent value can only be at the end:
    // {"A1", "B", absent} gives two fields.
    if (value == "\x01") break;
    record.fields.emplace_back(value);
  }
  record.row_number = 7;
  return record;
}

TEST(RowMapping, Cases) {
  const std::string absent = "\x01";
  struct Case {
    const char* name;
    std::vector<std::string> header;
    std::vector<std::string> values;
    const char* post_data;
    const char* kiv_data;
  } cases[] = {
      {"worked example",
       {"sku", "name", "Description", "image", "kiv:custom", "kiv:Link:EN", "kiv:link:fr"},
       {"A1", "Chair", "Oak", "chair.png", "x", "page-en", "page-fr"},
       R"({"sku":"A1","name":"Chair","description":"Oak"})",
       R"({"custom":"x","link":{"en":"page-en","fr":"page-fr"}})"},
      {"no extra-content columns",
       {"sku", "name"},
       {"A1", "B"},
       R"({"sku":"A1","name":"B"})",
       "{}"},
      {"empty extra-content values still make keys",
       {"sku", "name", "kiv:custom", "kiv:a:b"},
       {"A1", "B", "", ""},
       R"({"sku":"A1","name":"B"})",
       R"({"custom":"","a":{"b":""}})"},
      {"plain value after a map replaces it",
       {"sku", "name", "kiv:link:en", "kiv:link"},
       {"A1", "B", "e", "plain"},
       R"({"sku":"A1","name":"B"})",
       R"({"link":"plain"})"},
      {"map replaces an empty plain value",
       {"sku", "name", "kiv:link", "kiv:link:en"},
       {"A1", "B", "", "e"},
       R"({"sku":"A1","name":"B"})",
       R"({"link":{"en":"e"}})"},
      // Left open by the rules: the later (two-part) column wins, as everywhere else.
      {"map replaces a non-empty plain value",
       {"sku", "name", "kiv:LINK", "kiv:link:en"},
       {"A1", "B", "p", "e"},
       R"({"sku":"A1","name":"B"})",
       R"({"link":{"en":"e"}})"},
      {"sub-key repeated, later wins",
       {"sku", "name", "kiv:l:EN", "kiv:L:en"},
       {"A1", "B", "1", "2"},
       R"({"sku":"A1","name":"B"})",
       R"({"l":{"en":"2"}})"},
      {"empty second part",
       {"sku", "name", "kiv:link:"},
       {"A1", "B", "v"},
       R"({"sku":"A1","name":"B"})",
       R"({"link":{"":"v"}})"},
      {"Name and name: later value, earlier place",
       {"Name", "sku", "name"},
       {"n1", "A1", "n2"},
       R"({"name":"n2","sku":"A1"})",
       "{}"},
      {"IMAGE dropped like image",
       {"sku", "IMAGE", "name"},
       {"A1", "i.png", "B"},
       R"({"sku":"A1","name":"B"})",
       "{}"},
      {"short row: absent values are null",
       {"sku", "name", "price", "kiv:c", "kiv:l:en"},
       {"A1", "B", absent},
       R"({"sku":"A1","name":"B","price":null})",
       R"({"c":null,"l":{"en":null}})"},
      {"Unicode lower-casing",
       {"sku", "name", "GRÖSSE", "ÉCLAT", "kiv:ÄBC:Ü"},
       {"A1", "B", "L", "x", "y"},
       R"({"sku":"A1","name":"B","grösse":"L","éclat":"x"})",
       R"({"äbc":{"ü":"y"}})"},
      {"upper-case KIV is an ordinary column",
       {"sku", "name", "KIV:x"},
       {"A1", "B", "v"},
       R"({"sku":"A1","name":"B","kiv:x":"v"})",
       "{}"},
      // The plan settles these once per file; each row must come out as the rules above say.
      {"kiv keys and sub-keys collide after lower-casing",
       {"sku", "name", "kiv:Link:EN", "kiv:colour", "kiv:LINK:fr", "kiv:link:En", "kiv:Colour:x",
        "kiv:COLOUR"},
       {"A1", "B", "e1", "c1", "f1", "e2", "x1", "c2"},
       R"({"sku":"A1","name":"B"})",
       R"({"link":{"en":"e2","fr":"f1"},"colour":"c2"})"},
      {"map made anew after a plain value",
       {"sku", "name", "kiv:a:x", "kiv:A", "kiv:a:y", "kiv:a:X"},
       {"A1", "B", "1", "2", "3", "4"},
       R"({"sku":"A1","name":"B"})",
       R"({"a":{"y":"3","x":"4"}})"},
      {"repeated kiv name acts at each place with its last value",
       {"sku", "name", "kiv:a", "kiv:a:x", "kiv:a"},
       {"A1", "B", "1", "2", "3"},
       R"({"sku":"A1","name":"B"})",
       R"({"a":"3"})"},
      {"kiv name of three parts is sent nowhere",
       {"sku", "name", "kiv:a:b:c", "kiv:sku"},
       {"A1", "B", "x", "y"},
       R"({"sku":"A1","name":"B"})",
       R"({"sku":"y"})"},
      {"every spelling of image dropped; other collisions keep the first place",
       {"Colour", "sku", "IMAGE", "name", "colour", "Image", "COLOUR"},
       {"c1", "A1", "i1", "B", "c2", "i2", "c3"},
       R"({"colour":"c3","sku":"A1","name":"B"})",
       "{}"},
      {"short row: the winning column's value is absent",
       {"sku", "name", "Price", "price", "kiv:L:en", "kiv:l:EN"},
       {"A1", "B", "5", absent},
       R"({"sku":"A1","name":"B","price":null})",
       R"({"l":{"en":null}})"},
      {"values carried unchanged",
       {"sku", "name", "Price"},
       {" A1 ", "B\nC", "0012"},
       R"({"sku":" A1 ","name":"B\nC","price":"0012"})",
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header header(c.header);
    std::vector<std::string> storage;
    Record record = make_record(c.values, storage);
    Row row;
    row.assign(header, record);
    // The plan's slots hold positions in the header, which map_row uses to index the row's fields.
    // A plan made from another header would put values under the wrong keys.
    MappedRow mapped = map_row(row, ColumnPlan(header));
    // Parsing and dumping the expected text removes differences in spacing but keeps the member
    // order, because ordered_json preserves insertion order. A key in the wrong place therefore
    // fails the case even when every value is right.
    EXPECT_EQ(mapped.post_data.dump(), nlohmann::ordered_json::parse(c.post_data).dump());
    EXPECT_EQ(mapped.kiv_data.dump(), nlohmann::ordered_json::parse(c.kiv_data).dump());
  }
}

// The rules applied member by member through the library's own lookups, as the documents were
// built before the plan: the reference for the plan's advance settling of every collision.
MappedRow reference_mapping(const Row& row) {
  using Json = nlohmann::ordered_json;
  const Header& header = row.header();
  auto json_value = [](std::optional<std::string_view> value) -> Json {
    if (!value) return nullptr;
    return std::string(*value);
  };
  MappedRow mapped{Json::object(), Json::object()};
  // A repeated name acts at each of its places, and always with the value of its last occurrence.
  // With kiv:a, kiv:a:x, kiv:a and values 1, 2, 3, key a becomes "3", then the map {"x":"2"}, then
  // "3" again.
  for (const auto& name : header.names()) {
    if (!is_kiv_field(name)) continue;
    auto value = json_value(row.value(name));
    auto parts = kiv_parts(name);
    if (parts.size() == 1) {
      mapped.kiv_data[lower_case(parts[0])] = value;
    } else if (parts.size() == 2) {
      // operator[] adds a null member for a new key, so the test below covers both a new key and a
      // plain value: either becomes an empty map in the same place. An existing map is kept and
      // gains the sub-key. Names of three or more parts match neither branch and are dropped.
      auto& slot = mapped.kiv_data[lower_case(parts[0])];
      if (!slot.is_object()) slot = Json::object();
      slot[lower_case(parts[1])] = value;
    }
  }
  // Names that differ only in case are separate entries here and meet at the lower-cased key.
  // Colour, colour and COLOUR with c1, c2, c3 write one member three times: it stays in the first
  // place and ends as c3.
  for (std::size_t entry = 0; entry < header.entry_count(); ++entry) {
    if (is_kiv_field(header.entry_name(entry))) continue;
    mapped.post_data[lower_case(header.entry_name(entry))] = json_value(row.value_at(entry));
  }
  // By now every spelling has fallen onto this one key, so a single erase after the loop is
  // enough; it does nothing when the key is missing.
  mapped.post_data.erase("image");
  return mapped;
}

// Headers drawn from names that collide in every way the rules know (case, kiv keys and
// sub-keys, one part against two, repeats, "image"), with records of every length.
TEST(RowMapping, AgreesWithMemberByMemberMapping) {
  const std::vector<std::string> pool = {"sku",     "SKU",     "name",    "Name",      "image",
                                         "IMAGE",   "price",   "Price",   "kiv:a",     "kiv:A",
                                         "kiv:a:x", "kiv:A:X", "kiv:a:y", "kiv:B:y",   "kiv:b",
                                         "kiv:",    "kiv::",   "kiv:a:",  "kiv:a:b:c", "KIV:a",
                                         "ÄBC",     "äbc",     "kiv:Ä:Ü", "kiv:ä"};
  // The fixed seed gives the same headers and records on every run, so a failing round can be
  // repeated.
  std::mt19937 random(20261215);
  for (int round = 0; round < 3000; ++round) {
    // From 0 to 8 names, drawn with replacement. The header may be empty or lack sku and name, and
    // the two mappings must agree there too.
    std::vector<std::string> names(random() % 9);
    for (auto& name : names) name = pool[random() % pool.size()];
    std::vector<std::string> values(names.size() + 1);
    // Each value carries its own position, so a collision won by the wrong column shows in the
    // dump.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = "v" + std::to_string(i);
    // With 3 names there are 4 values here, and the new size is 0 to 4: from a record with
    // everything absent to one with a surplus value.
    values.resize(random() % (values.size() + 1));  // up to one surplus value
    values.push_back("\x01");

    Header header(names);
    std::vector<std::string> storage;
    Record record = make_record(values, storage);
    Row row;
    row.assign(header, record);
    MappedRow got = map_row(row, ColumnPlan(header));
    MappedRow want = reference_mapping(row);
    std::string trace;
    for (const auto& name : names) trace += name + ",";
    SCOPED_TRACE(trace + " values: " + std::to_string(record.fields.size()));
    // ASSERT ends the test at the first disagreement, so one broken rule is not reported for
    // thousands of rounds; the trace names the header and field count that led to it.
    ASSERT_EQ(got.post_data.dump(), want.post_data.dump());
    ASSERT_EQ(got.kiv_data.dump(), want.kiv_data.dump());
  }
}

// The documents are built by appending to their containers; they must still behave as objects
// the library built member by member.
TEST(RowMapping, DocumentsBehaveAsLibraryObjects) {
  Header header({"sku", "Name", "price", "kiv:l:en", "kiv:l:fr"});
  std::vector<std::string> storage;
  Row row;
  row.assign(header, make_record({"A1", "B", "5", "e", "f"}, storage));
  MappedRow mapped = map_row(row, ColumnPlan(header));
  // The library reads a list of pairs that each start with a string as an object, not as an array
  // of arrays.
  nlohmann::ordered_json expected = {{"sku", "A1"}, {"name", "B"}, {"price", "5"}};
  EXPECT_EQ(mapped.post_data, expected);
  EXPECT_EQ(mapped.post_data.at("price"), "5");
  EXPECT_TRUE(mapped.post_data.contains("name"));
  mapped.post_data["sku"] = "A2";  // found, so replaced in place
  EXPECT_EQ(mapped.post_data.dump(), R"({"sku":"A2","name":"B","price":"5"})");
  EXPECT_EQ(mapped.post_data.erase("name"), 1u);
  EXPECT_EQ(mapped.post_data.dump(), R"({"sku":"A2","price":"5"})");
  EXPECT_EQ(mapped.kiv_data["l"]["fr"], "f");
  // The nested map is filled by appending as well. If the lookup missed "en", a second one would
  // be added after "fr" and the dump below would show it.
  mapped.kiv_data["l"]["en"] = "E";
  EXPECT_EQ(mapped.kiv_data.dump(), R"({"l":{"en":"E","fr":"f"}})");
  nlohmann::ordered_json copy = mapped.kiv_data;
  EXPECT_EQ(copy, mapped.kiv_data);
}

// A row keeps the rules of the header: a repeated name takes the value of its last
// occurrence in its first place; a short record leaves values absent.
TEST(RowMapping, RowEntries) {
  Header header({"sku", "name", "sku", "x"});
  std::vector<std::string> storage;
  Row row;
  // Five values meet four header places: C overrides A because the second sku is the later one,
  // and E has no name, so it goes to the extras.
  row.assign(header, make_record({"A", "B", "C", "D", "E"}, storage));
  EXPECT_EQ(row.entry_count(), 4u);  // sku, name, x and the extras
  EXPECT_EQ(row.value("sku"), "C");
  EXPECT_EQ(row.extras(), (std::vector<std::string_view>{"E"}));
  // The same Row is used again, and nothing of the longer record may remain: without a surplus
  // value the entry count falls from 4 to 3.
  row.assign(header, make_record({"A", "B"}, storage));
  EXPECT_EQ(row.entry_count(), 3u);
  // The value of sku comes from its last place, the third, which this record does not reach. The
  // "A" in the first place is not used instead.
  EXPECT_EQ(row.value("sku"), std::nullopt);
  EXPECT_EQ(row.value("name"), "B");
  // A name the header lacks gives the same answer as an absent value, so value() alone cannot tell
  // the two apart.
  EXPECT_EQ(row.value("missing"), std::nullopt);
  EXPECT_EQ(row.row_number(), 7u);
}

}  // namespace
}  // namespace morv::csv_input
