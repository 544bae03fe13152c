#include "csv_input/row_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv_input/kiv.h"

namespace morv::csv_input {
namespace {

// A record from texts; "\x01" stands for a value the record lacks (it ends there).
Record make_record(const std::vector<std::string>& values, std::vector<std::string>& storage) {
  storage = values;
  Record record;
  for (const auto& value : storage) {
    if (value == "\x01") break;
    record.fields.emplace_back(value);
  }
  record.row_number = 7;
  return record;
}

std::vector<std::string> kiv_fields_of(const std::vector<std::string>& names) {
  std::vector<std::string> fields;
  for (const auto& name : names) {
    if (is_kiv_field(name)) fields.push_back(name);
  }
  return fields;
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
    MappedRow mapped = map_row(row, kiv_fields_of(c.header));
    EXPECT_EQ(mapped.post_data.dump(), nlohmann::ordered_json::parse(c.post_data).dump());
    EXPECT_EQ(mapped.kiv_data.dump(), nlohmann::ordered_json::parse(c.kiv_data).dump());
  }
}

// A row keeps the rules of the header: a repeated name takes the value of its last
// occurrence in its first place; a short record leaves values absent.
TEST(RowMapping, RowEntries) {
  Header header({"sku", "name", "sku", "x"});
  std::vector<std::string> storage;
  Row row;
  row.assign(header, make_record({"A", "B", "C", "D", "E"}, storage));
  EXPECT_EQ(row.entry_count(), 4u);  // sku, name, x and the extras
  EXPECT_EQ(row.value("sku"), "C");
  EXPECT_EQ(row.extras(), (std::vector<std::string_view>{"E"}));
  row.assign(header, make_record({"A", "B"}, storage));
  EXPECT_EQ(row.entry_count(), 3u);
  EXPECT_EQ(row.value("sku"), std::nullopt);
  EXPECT_EQ(row.value("name"), "B");
  EXPECT_EQ(row.value("missing"), std::nullopt);
  EXPECT_EQ(row.row_number(), 7u);
}

}  // namespace
}  // namespace morv::csv_input
