/*
 * Checks the export's cell helpers and ExportTable by comparing exact text: the quoting of fields,
 * the text of numbers, the bytes of whole files and the warning lines. Most cases build products
 * from JSON literals, add them to a table in a scratch folder, write the file and read it back.
 * The later tests turn to renames, to spools larger than one read block, to links, and to what is
 * left on disk after a failure. Expected texts depend on the order of members, so the literals use
 * ordered_json, which keeps them as written.
 */
#include "upload/export_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "scratch.h"
#include "test_console.h"
#include "upload/export_cells.h"

namespace morv::upload {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using morv::testing::Ending;
using morv::testing::ending_of;
using morv::testing::read_file;
using morv::testing::ScopedTempDir;

// A product as the listing hands it on: the id given, "kiv_data" apart, every other member kept.
service::ProductState product(long id, Json listed) {
  // kiv_data starts as null and stays so when the literal has none, which the table treats as
  // nothing to write.
  service::ProductState state{service::ProductId::number(std::to_string(id)), Json::object(),
                              nullptr};
  for (auto it = listed.begin(); it != listed.end(); ++it) {
    if (it.key() == "kiv_data") {
      state.kiv_data = it.value();
    } else {
      state.members[it.key()] = it.value();
    }
  }
  return state;
}

// The file an export of `products` writes.
std::string exported(const std::vector<Json>& products, char delimiter = ',', bool bom = false) {
  // Ids are given from 1 in the order of the products. The file is read back while the scratch
  // folder is still in scope.
  ScopedTempDir dir;
  const std::string path = dir.file("export.csv");
  ExportTable table(path, delimiter);
  long id = 0;
  for (const Json& listed : products) table.add(product(++id, listed));
  table.write(bom);
  EXPECT_EQ(table.rows(), products.size());
  return read_file(path);
}

// Each text goes through three writers: a field with a comma, a field with a semicolon, and a
// header name with a comma. A field is quoted for its own delimiter only, so "a;b" stays bare in
// the comma column. The header column expects quotes around "a;b" and "it's" as well, although its
// delimiter is a comma.
TEST(ExportCells, FieldsQuotedWhereTheImportNeedsIt) {
  struct Case {
    std::string text;
    std::string comma, semicolon, header;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"", "", "", ""},
      {"a,b", "\"a,b\"", "a,b", "\"a,b\""},
      {"a;b", "a;b", "\"a;b\"", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\"", "\"two\nlines\"", "\"two\nlines\""},
      {"cr\r\nlf", "\"cr\r\nlf\"", "\"cr\r\nlf\"", "\"cr\r\nlf\""},
      {" padded", "\" padded\"", "\" padded\"", "\" padded\""},
      {"tab\t", "\"tab\t\"", "\"tab\t\"", "\"tab\t\""},
      {"in side", "in side", "in side", "in side"},
      {"it's", "it's", "it's", "\"it's\""},
      {"Größe ÉCLAT", "Größe ÉCLAT", "Größe ÉCLAT", "Größe ÉCLAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The strings start empty for each case because the writers append to what they are given.
    std::string comma, semicolon, header;
    append_csv_field(comma, c.text, ',');
    append_csv_field(semicolon, c.text, ';');
    append_header_field(header, c.text, ',');
    EXPECT_EQ(comma, c.comma);
    EXPECT_EQ(semicolon, c.semicolon);
    EXPECT_EQ(header, c.header);
  }
}

// A double's text is dump()'s, for the values a number's text is hard for and bit patterns of
// every range.
TEST(ExportCells, FractionTextAsDumpWritesIt) {
  // Mixes both zeros, values on either side of where an exponent appears, the smallest and largest
  // doubles, and a literal that no double holds exactly: 9007199254740993 is rounded to
  // 9007199254740992. Infinity and NaN are included because dump() writes them as null and the
  // helper must agree.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.5,
                                0.1,
                                1.0 / 3.0,
                                100.0,
                                1e15,
                                1e16,
                                1e20,
                                1e21,
                                1e22,
                                1e-5,
                                1.5e-7,
                                -1.25e-300,
                                5e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                -1.7976931348623157e308,
                                123456789012345678.0,
                                9007199254740993.0,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // A fixed start makes the sequence the same in each run, so a failing value can be found again.
  // The unsigned multiplication wraps, which is well defined.
  std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
    double value = 0;
    // Takes the 64 bits as a double by copying them, since reading them through a cast pointer
    // would be undefined. Any pattern is allowed, NaNs included.
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  // Compares texts and not values, so NaN, which is unequal to itself, can be checked too. ASSERT
  // stops at the first mismatch instead of reporting thousands.
  for (const double value : values) {
    ASSERT_EQ(fraction_text(value), Json(value).dump()) << value;
  }
}

TEST(ExportCells, NumbersWithoutAnExponentAndFormulaLikeCells) {
  // Moving the point by the exponent gives the result: 1.5e-07 moves it seven places left to
  // 0.00000015, and -2.25e+02 two places right to -225, with no point left over. A text without an
  // exponent is unchanged, so 129.0 keeps its zero.
  const std::pair<const char*, const char*> numbers[] = {
      {"129", "129"},
      {"129.0", "129.0"},
      {"-0.5", "-0.5"},
      {"1e+20", "100000000000000000000"},
      {"1.5e-07", "0.00000015"},
      {"-2.25e+02", "-225"},
      {"1.2345e+02", "123.45"},
      {"5E-1", "0.5"},
  };
  for (const auto& [json, text] : numbers) {
    SCOPED_TRACE(json);
    EXPECT_EQ(plain_number(json), text);
  }
  // A leading sign alone does not decide: "-5", "+3.5" and "-.5" are plain numbers and pass, while
  // "+1-2", "-x" and a lone "-" count as formulas. In "a=b" the sign is not at the start.
  const std::pair<const char*, bool> cells[] = {
      {"=SUM(A1:A9)", true}, {"+1-2", true}, {"-x", true},   {"@cmd", true}, {"-5", false},
      {"+3.5", false},       {"-.5", false}, {"a=b", false}, {"", false},    {"-", true},
  };
  for (const auto& [cell, formula] : cells) {
    SCOPED_TRACE(cell);
    EXPECT_EQ(looks_like_formula(cell), formula);
  }
}

// The file's bytes for a table of members: sku and name first, the other members in the order
// first met, the kiv columns after them; what a product lacks is an empty cell.
TEST(ExportTable, BytesForATableOfMembers) {
  // Each case gives the whole file, so a missing delimiter at the end of a row shows up. In the
  // first one, size is met only in the second product, and the row of the first still ends with an
  // empty cell for it.
  struct Case {
    const char* what;
    std::vector<Json> products;
    char delimiter;
    bool bom;
    std::string bytes;
  } cases[] = {
      {"members in the order first met",
       {{{"name", "Chair"}, {"sku", "A1"}, {"colour", "oak"}},
        {{"sku", "A2"}, {"size", "L"}, {"name", "Table"}, {"colour", "red"}}},
       ',',
       false,
       "sku,name,colour,size\nA1,Chair,oak,\nA2,Table,red,L\n"},
      {"texts as they are, quoted where needed",
       {{{"sku", "Q1"},
         {"name", "Chair, \"oak\""},
         {"note", "two\nlines"},
         {"pad", " x "},
         {"text", "Größe"}}},
       ',',
       false,
       "sku,name,note,pad,text\nQ1,\"Chair, \"\"oak\"\"\",\"two\nlines\",\" x \",Größe\n"},
      {"numbers, booleans and null",
       {{{"sku", "N1"},
         {"name", "Lamp"},
         {"price", 129.5},
         {"stock", 7},
         {"big", 1e20},
         {"new", true},
         {"gone", nullptr}}},
       ',',
       false,
       "sku,name,price,stock,big,new,gone\nN1,Lamp,129.5,7,100000000000000000000,true,\n"},
      {"kiv values of one and two levels",
       {{{"sku", "K1"},
         {"name", "Desk"},
         {"kiv_data", {{"custom", "c1"}, {"link", {{"en", "e1"}, {"de", "d1"}}}}}},
        {{"sku", "K2"}, {"name", "Shelf"}, {"kiv_data", {{"link", {{"fr", "f2"}}}, {"n", 3}}}},
        {{"sku", "K3"}, {"name", "Bed"}, {"colour", "white"}, {"kiv_data", nullptr}}},
       ',',
       false,
       "sku,name,colour,kiv:custom,kiv:link:en,kiv:link:de,kiv:link:fr,kiv:n\n"
       "K1,Desk,,c1,e1,d1,,\nK2,Shelf,,,,,f2,3\nK3,Bed,white,,,,,\n"},
      {"semicolons, with a byte-order mark",
       {{{"sku", "S1"}, {"name", "a;b"}, {"a,b", "c,d"}}},
       ';',
       true,
       "\xEF\xBB\xBFsku;name;\"a,b\"\nS1;\"a;b\";c,d\n"},
      {"no products", {}, ',', false, "sku,name\n"},
      {"a product without a name", {{{"sku", "X1"}}}, ',', false, "sku,name\nX1,\n"},
  };
  // The kiv case shows how the parts fit together. K1 makes the kiv columns 0 to 2 and K2 adds 3
  // and 4, so K1 gets two more delimiters at its end. K3 adds colour as a third member, which puts
  // an empty cell before the kiv columns of the two rows already spooled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exported(c.products, c.delimiter, c.bom), c.bytes);
  }
}

// What would not come back the same way, one line each with its count; a value no column can
// carry is left out of the file.
TEST(ExportTable, WarnsOfWhatCannotComeBack) {
  // Each case is made to cause one kind of finding, the first none at all. The lines are compared
  // as a whole list, so a finding that counts something it should not fails the case as well.
  struct Case {
    const char* what;
    std::vector<Json> products;
    std::string header;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing to say",
       {{{"sku", "A1"}, {"name", "Chair"}, {"price", 5}, {"kiv_data", {{"a", {{"b", "c"}}}}}}},
       "sku,name,price,kiv:a:b",
       {}},
      {"formula-like cells",
       {{{"sku", "=A1"}, {"name", "-x"}, {"t", "@y"}, {"n", -5}, {"m", "-5"}},
        {{"sku", "B"}, {"name", "+1+1"}, {"n", 1}}},
       "sku,name,t,n,m",
       {"Warning: 4 cells begin with =, +, - or @, which a spreadsheet may run as a formula; "
        "they are written as they are."}},
      {"objects and lists",
       {{{"sku", "A1"}, {"name", "n"}, {"dims", {{"w", 1}}}, {"tags", {"a", "b"}}}},
       "sku,name,dims,tags",
       {"Warning: 2 member values are an object or a list, written as JSON text; imported, they "
        "come back as text."}},
      {"names not lower case",
       {{{"sku", "A1"}, {"name", "n"}, {"Colour", "red"}, {"kiv_data", {{"Link", {{"en", "x"}}}}}},
        {{"sku", "A2"}, {"name", "n"}, {"Colour", "blue"}}},
       "sku,name,Colour,kiv:Link:en",
       {"Warning: 2 column names are not lower case (Colour, kiv:Link:en); the import "
        "lower-cases names, so their values come back under the lower-case name."}},
      {"an image",
       {{{"sku", "A1"}, {"name", "n"}, {"image", "a.png"}}, {{"sku", "A2"}, {"name", "n"}}},
       "sku,name,image",
       {"Warning: 1 product has an image; the import never sends an image, so it does not come "
        "back."}},
      {"kiv deeper than two levels",
       {{{"sku", "A1"}, {"name", "n"}, {"kiv_data", {{"a", {{"b", {{"c", 1}}}}}, {"l", {1, 2}}}}}},
       "sku,name,kiv:a:b,kiv:l",
       {"Warning: 2 kiv values hold more than two levels or a list, written as JSON text; "
        "imported, they come back as text."}},
      {"a kiv key of two forms",
       {{{"sku", "A1"}, {"name", "n"}, {"kiv_data", {{"link", "x"}}}},
        {{"sku", "A2"}, {"name", "n"}, {"kiv_data", {{"link", {{"en", "y"}}}}}}},
       "sku,name,kiv:link,kiv:link:en",
       {"Warning: 1 kiv key is a value in one product and an object in another (link); the "
        "import reads one of the two forms, so the other does not come back."}},
      {"null members",
       {{{"sku", "A1"}, {"name", "n"}, {"a", nullptr}, {"b", nullptr}}},
       "sku,name,a,b",
       {"Warning: 2 member values are null, written as empty cells; imported into an empty "
        "service, they come back as empty text."}},
      {"products lacking a number",
       {{{"sku", "A1"}, {"name", "n"}, {"price", 5}, {"size", "L"}},
        {{"sku", "A2"}, {"name", "n"}},
        {{"sku", "A3"}, {"name", "n"}, {"price", "5"}}},
       "sku,name,price,size",
       {"Warning: 1 product lacks a member that others hold as a number (price); written as an "
        "empty cell, it is sent as empty text, which a service that holds numbers may refuse."}},
      {"booleans",
       {{{"sku", "A1"}, {"name", "n"}, {"new", false}, {"kiv_data", {{"on", true}}}}},
       "sku,name,new,kiv:on",
       {"Warning: 2 values are true or false, written as text; imported, they are sent as text, "
        "which an update compares as text."}},
      {"names no column can carry",
       {{{"sku", "A1"},
         {"name", "n"},
         {"SKU", "x"},
         {"kiv:a", "y"},
         {"", "z"},
         {"kiv_data", {{"a:b", "1"}, {"c", {{"d:e", "2"}, {"f", "3"}}}}}},
        {{"sku", "A2"}, {"name", "n"}, {"SKU", "w"}}},
       "sku,name,kiv:c:f",
       {"Warning: 6 values were left out: no column of the import can carry their names (SKU, "
        "kiv:a, \"\" and 2 more)."}},
      {"kiv_data that is no object",
       {{{"sku", "A1"}, {"name", "n"}, {"kiv_data", "text"}}},
       "sku,name",
       {"Warning: 1 product holds kiv_data that is not an object; it was left out."}},
      {"products without a name",
       {{{"sku", "A1"}}, {{"sku", "A2"}, {"name", ""}}, {{"sku", "A3"}, {"name", "n"}}},
       "sku,name",
       {"Warning: 2 products have no name; the import refuses a file with such a row until its "
        "name is filled in."}},
  };
  // Some counts are worth tracing. The formula case has four: =A1, -x, @y and +1+1, but neither
  // the number -5 nor the text "-5". Six values are left out under five names, since SKU occurs in
  // two products; three names are shown and the other two become "and 2 more". For the lacking
  // number only A2 counts: A3 has a price, though as text, and size was never a number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string path = dir.file("export.csv");
    ExportTable table(path, ',');
    long id = 0;
    // The id is raised for each product and does not show in the file, as ids go only to
    // each_row().
    for (const Json& listed : c.products) table.add(product(++id, listed));
    table.write(false);
    const std::string bytes = read_file(path);
    // Takes the text up to the first line break as the header, which holds because no column name
    // in these cases contains one.
    EXPECT_EQ(bytes.substr(0, bytes.find('\n')), c.header);
    // findings() is asked after write() here, and it still covers every row that was added.
    EXPECT_EQ(table.findings().lines(), c.lines);
  }
}

// Under the renames the import is to read the file with, each column is written under the name
// the import renames to its own; a value whose name the import would rename away is left out.
TEST(ExportTable, HeaderUnderTheRenamesOfTheImport) {
  ScopedTempDir dir;
  const std::string path = dir.file("export.csv");
  // The pairs are FROM, TO: the import reads a column called Preis as price, so the export has to
  // write price under Preis. a and b are swapped, which checks that a name can be both a FROM and
  // a TO. The last pair gives a kiv column a plain name.
  ExportTable table(path, ',',
                    {{"Artikelnummer", "sku"},
                     {"Bezeichnung", "name"},
                     {"Preis", "price"},
                     {"a", "b"},
                     {"b", "a"},
                     {"Link", "kiv:link:en"}});
  // The member Artikelnummer has the name of a FROM that is no TO. Written as it is, it would be
  // read back as sku, so its value "x" is the one expected to be left out.
  table.add(product(1, {{"sku", "S1"},
                        {"name", "n"},
                        {"price", 5},
                        {"Artikelnummer", "x"},
                        {"a", 1},
                        {"b", 2},
                        {"kiv_data", {{"link", {{"en", "e"}}}}}}));
  table.write(false);
  // The values keep the order of the product, 1 for a and 2 for b, while the header names them b
  // and a. Importing with the same renames turns these back.
  EXPECT_EQ(read_file(path), "Artikelnummer,Bezeichnung,Preis,b,a,Link\nS1,n,5,1,2,e\n");
  EXPECT_EQ(table.findings().lines(),
            std::vector<std::string>{"Warning: 1 value was left out: no column of the import "
                                     "can carry its name (Artikelnummer)."});
}

// Rows past the spool's blocks, one of them larger than a block, come back in order, each with
// its row number, SKU and id.
TEST(ExportTable, ManyRowsAndALargeOneComeBackInOrder) {
  ScopedTempDir dir;
  const std::string path = dir.file("export.csv");
  ExportTable table(path, ',');
  // 3 MiB, three times the block that the reader asks for at once, so this row needs a buffer
  // larger than a block. The small rows around it check that reading goes on at the right byte
  // afterwards.
  const std::string large(3 << 20, 'x');
  std::string expected = "sku,name,description\n";
  for (long i = 1; i <= 30000; ++i) {
    const std::string sku = "P" + std::to_string(i);
    const std::string description = i == 12345 ? large : "item " + std::to_string(i);
    table.add(product(i, {{"sku", sku}, {"name", "n"}, {"description", description}}));
    // Builds the expected file alongside the table. None of the values needs quotes, so plain
    // joining gives the same bytes.
    expected += sku + ",n," + description + "\n";
  }
  table.write(false);
  // Compares inside EXPECT_TRUE, so a failure does not print two texts of several megabytes.
  EXPECT_TRUE(read_file(path) == expected);
  std::size_t rows = 0;
  table.each_row([&](std::size_t row, std::string_view sku, const service::ProductId& id) {
    // Counted up first, so rows is the expected row number and also gives the expected SKU and id,
    // which were made from the same number.
    ++rows;
    EXPECT_EQ(row, rows);
    EXPECT_EQ(sku, "P" + std::to_string(rows));
    EXPECT_EQ(id, service::ProductId::number(std::to_string(rows)));
  });
  // The checks in the visitor would all pass if it were never called, so the number of visits is
  // checked on its own.
  EXPECT_EQ(rows, 30000u);
}

// Through a link the file it leads to is replaced, in its own folder, and the link stays.
TEST(ExportTable, ALinkStaysALink) {
  ScopedTempDir dir;
  // The target lies in a folder other than the link's, which tells a replacement made beside the
  // real file from one made beside the link.
  fs::create_directory(dir.file("real"));
  const std::string real = dir.write("real/catalogue.csv", "old\n");
  const std::string link = dir.file("catalogue.csv");
  // The link's text is relative, so it has to be resolved from the folder of the link and not from
  // the working directory.
  fs::create_symlink("real/catalogue.csv", link);
  ExportTable table(link, ',');
  table.add(product(1, {{"sku", "A1"}, {"name", "n"}}));
  table.write(false);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "sku,name\nA1,n\n");
  // One entry means that neither the spool nor the temporary is to be seen in the folder, even
  // while the table still exists.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("real")), fs::directory_iterator()), 1);
}

// A folder that takes no file ends the run before any row; a file that cannot take the target's
// name leaves the target as it was and no temporary.
TEST(ExportTable, FailureLeavesNothingBehind) {
  ScopedTempDir dir;
  const std::string missing = dir.file("gone/export.csv");
  // The folder "gone" is never made, so the constructor itself ends the run. The message lacks the
  // closing sentence that write() adds, which shows where the failure arose.
  EXPECT_EQ(ending_of([&] { ExportTable table(missing, ','); }),
            (Ending{1, "Could not write " + missing + ": No such file or directory."}));
  const std::string folder = dir.file("export.csv");
  // A folder in the target's place lets the spool be made beside it and the row be added. The
  // failure comes only in write(), as its closing sentence about nothing being written shows.
  fs::create_directory(folder);
  EXPECT_EQ(ending_of([&] {
              ExportTable table(folder, ',');
              table.add(product(1, {{"sku", "A1"}, {"name", "n"}}));
              table.write(false);
            }),
            (Ending{1, "Could not write " + folder +
                           ": Is a directory. Nothing was written to "
                           "it."}));
  EXPECT_TRUE(fs::is_empty(folder));
  // The one entry left is the folder that stood in the target's place, so no spool or temporary
  // remains and "gone" was not created along the way.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace morv::upload
