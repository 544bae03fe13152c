// The export's two ways of making rows from a listing page give the same bytes: its products built
// as documents (read_listing, ExportTable::add of a ProductState) and seen where the page's
// reading holds them (read_listing leaving the page unbuilt, each_listed_product, ExportTable::add
// of a ListedProduct).
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "scratch.h"
#include "service/listing_reading.h"
#include "service/page_reader.h"
#include "upload/export_table.h"

namespace morv::upload {
namespace {

using morv::testing::read_file;
using morv::testing::ScopedTempDir;

// What an export of a page left behind.
struct Exported {
  bool unbuilt = false;
  std::size_t unusable = 0;
  std::string file;
  std::vector<std::string> findings;
  std::string rows;  // each_row's, a line each
};

Exported exported(const std::string& body, bool build, char delimiter,
                  const csv_input::ColumnRenames& renames) {
  Exported out;
  service::PageReader reader;
  auto read = service::read_listing(reader, body, "http://127.0.0.1:8000", build);
  EXPECT_TRUE(std::holds_alternative<service::ListingPage>(read)) << body;
  if (!std::holds_alternative<service::ListingPage>(read)) return out;
  const service::ListingPage& page = std::get<service::ListingPage>(read);
  out.unbuilt = page.unbuilt;
  out.unusable = page.unusable;
  ScopedTempDir dir;
  const std::string path = dir.file("export.csv");
  ExportTable table(path, delimiter, renames);
  if (page.unbuilt) {
    out.unusable += service::each_listed_product(
        reader, [&](const service::ListedProduct& product) { table.add(product); });
  }
  for (const service::ProductState& product : page.products) table.add(product);
  table.write(false);
  out.file = read_file(path);
  out.findings = table.findings().lines();
  table.each_row([&](std::size_t row, std::string_view sku, const service::ProductId& id) {
    out.rows += std::to_string(row) + " " + std::string(sku) + " " + id.str() +
                (id.is_number() ? " number\n" : " text\n");
  });
  return out;
}

// The products of a page, as the service writes them (names may be given twice, numbers are
// written in every form JSON has).
const char* const PRODUCTS[] = {
    // Texts that need quotes, line ends of both kinds, padding, the other delimiter.
    R"({"id": 1, "sku": "T-1", "name": "say \"hi\", ok", "description": "two\nlines\r\nthree",
        "note": " padded\t", "other": "a;b", "empty": "", "escaped": "tab\there \/ \\ \u0001"})",
    // Non-ASCII in values and names, escaped and not.
    R"({"id": 2, "sku": "Größe-✓", "name": "\u00c9clat \ud83d\ude00", "Größe": "x", "colour": "日本"})",
    // Numbers of every kind.
    R"({"id": 3, "sku": "N", "name": "n", "price": 12.5, "negative": -3, "zero": 0,
        "unsigned": 18446744073709551615, "largest": 9223372036854775807,
        "smallest": -9223372036854775808, "big": 1e20, "small": 1.5e-7, "minus_zero": -0.0,
        "tenth": 0.1, "upper": 1E+2, "whole": 100.0, "tiny": -1.25e-300, "third": 0.3333333333333333,
        "huge": 1.7976931348623157e308})",
    // Booleans, null, and what a product lacks (no name).
    R"({"id": 4, "sku": "B", "on": true, "off": false, "nothing": null, "price": null})",
    // Objects and lists as members.
    R"({"id": 5, "sku": "O", "name": "o", "dims": {"w": 1, "h": [1, 2.5, {"a": null}], "u": "é\""},
        "tags": ["a", "b\"c", true], "none": {}, "nil": []})",
    // Extra content of one and two levels, deeper, lists, nulls.
    R"({"id": 6, "sku": "K", "name": "k", "kiv_data": {"custom": "c", "n": -5, "f": 2.5,
        "link": {"en": "https://shop.example/p/6", "de": null, "Fr": "=y", "n": 1e21},
        "deep": {"a": {"b": 1}, "l": [1]}, "list": [1, "two"], "nil": null, "On": true}})",
    // A kiv key held as a value here and an object in the next product.
    R"({"id": 7, "sku": "S1", "name": "s", "kiv_data": {"shape": "plain"}})",
    R"({"id": 8, "sku": "S2", "name": "s", "kiv_data": {"shape": {"sub": "object"}}})",
    // Names no column can carry.
    R"({"id": 9, "sku": "L", "name": "l", "": "e", "kiv:x": "y", "SKU": "z", "Name": "n",
        "kiv_data": {"": 1, "a:b": 2, "m": {"c:d": 3, "ok": 4}}})",
    // Extra content that is no object.
    R"({"id": 10, "sku": "X1", "name": "x", "kiv_data": [1]})",
    R"({"id": 11, "sku": "X2", "name": "x", "kiv_data": "text"})",
    R"({"id": 12, "sku": "X3", "name": "x", "kiv_data": null})",
    // Names given twice, at every level.
    R"({"id": 13, "sku": "D1", "name": "first", "price": 1, "name": "second",
        "kiv_data": {"k": 1}, "kiv_data": {"k": 2, "k": 3}})",
    R"({"id": 14, "sku": "D2", "name": "d", "kiv_data": {"link": {"en": "a", "de": "b", "en": "c"}}})",
    R"({"id": 15, "sku": "D3", "name": "d", "dims": {"w": 1, "h": 2, "w": 3}})",
    R"({"id": "", "sku": "D4", "name": "d", "id": 16})",
    R"({"id": 17, "sku": 17, "name": "d", "sku": "D5"})",
    // Names alike in length and first, middle and last bytes; more names than are told apart
    // one by one, given twice or not.
    R"({"id": 24, "sku": "W1", "name": "w", "a1b2c": 1, "a9b8c": 2, "a1b2c": 3})",
    R"({"id": 25, "sku": "W2", "name": "w", "a1b2c": 1, "a9b8c": 2})",
    R"({"id": 26, "sku": "M1", "name": "m", "m1": 1, "m2": 2, "m3": 3, "m4": 4, "m5": 5, "m6": 6,
        "m7": 7, "m8": 8, "m9": 9, "m10": 10, "m11": 11, "m12": 12, "m13": 13, "m14": 14,
        "m15": 15, "m16": 16})",
    R"({"id": 27, "sku": "M2", "name": "m", "m1": 1, "m2": 2, "m3": 3, "m4": 4, "m5": 5, "m6": 6,
        "m7": 7, "m8": 8, "m9": 9, "m10": 10, "m11": 11, "m12": 12, "m13": 13, "m14": 14,
        "m15": 15, "m16": 16, "m3": "again"})",
    // Cells a spreadsheet would run, an image, names and ids of other forms.
    R"({"id": "t-18", "sku": "F", "name": "", "image": "https://shop.example/i.png",
        "formula": "=1+2", "plain": "-5", "at": "@x", "plus": "+3.5", "minus": "-"})",
    R"({"id": -19, "sku": "", "name": null, "Image": null})",
    // Results the listing leaves out.
    R"(1)",
    R"("text")",
    R"({"sku": "no id"})",
    R"({"id": "", "sku": "empty id"})",
    R"({"id": ".", "sku": "dot"})",
    R"({"id": "..", "sku": "dots"})",
    R"({"id": 20, "sku": 20})",
    R"({"id": {"a": 1}, "sku": "object id"})",
    R"({"id": 21.5, "sku": "fraction id"})",
    R"({"id": 22, "sku": "D6", "sku": null})",
};

std::string page(const std::vector<std::string>& products) {
  std::string results;
  for (const std::string& product : products) results += (results.empty() ? "" : ",") + product;
  return R"({"count": )" + std::to_string(products.size()) + R"(, "next": null, "results": [)" +
         results + "]}";
}

void expect_same(const std::string& body, char delimiter,
                 const csv_input::ColumnRenames& renames = {}) {
  SCOPED_TRACE(body);
  const Exported built = exported(body, true, delimiter, renames);
  const Exported seen = exported(body, false, delimiter, renames);
  EXPECT_FALSE(built.unbuilt);
  EXPECT_EQ(seen.file, built.file);
  EXPECT_EQ(seen.findings, built.findings);
  EXPECT_EQ(seen.rows, built.rows);
  EXPECT_EQ(seen.unusable, built.unusable);
}

TEST(ExportViews, EachProductAloneAsBuilt) {
  for (const char* product : PRODUCTS) {
    for (const char delimiter : {',', ';'}) expect_same(page({product}), delimiter);
  }
}

TEST(ExportViews, ThePageAsBuiltUnderRenames) {
  const std::vector<std::string> all(std::begin(PRODUCTS), std::end(PRODUCTS));
  expect_same(page(all), ',');
  expect_same(page(all), '\t',
              {{"Artikelnummer", "sku"},
               {"Preis", "price"},
               {"on", "off"},
               {"Link", "kiv:link:en"},
               {"c", "kiv:custom"}});
  // Read the other way round, columns are met in another order.
  expect_same(page(std::vector<std::string>(all.rbegin(), all.rend())), ',');
  // A page simdjson does not read (an integer written -0) is built either way.
  std::vector<std::string> minus_zero = all;
  minus_zero.push_back(R"({"id": 23, "sku": "Z", "zero": -0})");
  expect_same(page(minus_zero), ',');
  EXPECT_TRUE(exported(page(all), false, ',', {}).unbuilt);
}

}  // namespace
}  // namespace morv::upload
