// --decimal-comma: a spreadsheet's numbers ("1.338,00") sent as the service reads numbers, every
// other cell of those columns a fault of its row, and the hint after a service's refusal of such
// a number. The built binary against the sandbox.
#include <gtest/gtest.h>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

const std::string PRICES =
    "sku;name;Preis;Gewicht\nA1;Stuhl;1.338,00;12,5\nA2;Tisch;1.338;\nA3;Lampe;-0,75;3\n";

TEST(DecimalComma, NumbersAreSentWithADecimalPoint) {
  morv::sandbox::Config config;
  config.numeric_members = {"preis"};
  Upload u(PRICES, config);
  RunResult r = u.run("", {"--decimal-comma", "Preis,Gewicht"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(u.creates().size(), 3u);
  EXPECT_EQ(u.creates()[0].body,
            R"({"sku":"A1","name":"Stuhl","preis":"1338.00","gewicht":"12.5"})");
  // An empty cell stays empty.
  EXPECT_EQ(u.creates()[1].body, R"({"sku":"A2","name":"Tisch","preis":"1338","gewicht":""})");
  EXPECT_EQ(u.creates()[2].body, R"({"sku":"A3","name":"Lampe","preis":"-0.75","gewicht":"3"})");
}

// Any other cell of such a column is a fault of its row: --check lists every one, a run refuses
// the file before anything is sent.
TEST(DecimalComma, OtherCellsAreFaultsOfTheirRows) {
  Upload u("sku,name,price\nA1,Chair,\"12,5\"\nA2,Table,1.5\nA3,Lamp,\"12,5 €\"\nA4,Rug,\n");
  const std::string faults =
      "Line 2 contains \"1.5\" in price, which is not a number with a decimal comma\n"
      "Line 3 contains \"12,5 €\" in price, which is not a number with a decimal comma\n";
  RunResult check =
      run_program(TOOL, {u.csv, "--check", "--decimal-comma", "price", "--server", u.service.url()},
                  "", "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, faults +
                           "2 values are not numbers with a decimal comma.\n"
                           "The file does not pass the check.\n");
  RunResult run = u.run("", {"--decimal-comma", "price", "--quiet"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, faults +
                         "Please correct the mistake(s) then re-upload.\n"
                         "Run with --check to list every fault of the file.\n");
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

TEST(DecimalComma, ColumnsTheHeaderLacksOrTheSkuAreRefused) {
  Upload u("Nummer,name,price\nA1,Chair,1\n");
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {{"--column", "Nummer=sku", "--decimal-comma", "Price,price"},
       "Cannot read the column \"Price\" with a decimal comma: the header of CSV has no such "
       "column.\nDid you mean --decimal-comma price?\n"},
      {{"--column", "Nummer=sku", "--decimal-comma", "sku"},
       "The column \"sku\" holds the SKU, which is sent as the file writes it; leave it out of "
       "--decimal-comma.\n"},
      {{"--decimal-comma", ""}, "morv-upload: error: --decimal-comma: a column name is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> extra = c.extra;
    extra.push_back("--quiet");
    RunResult r = u.run("", extra);
    std::string err = c.err;
    if (auto at = err.find("CSV"); at != std::string::npos) err.replace(at, 3, u.csv);
    EXPECT_EQ(r.err.substr(0, err.size()), err);
  }
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

// A service's refusal of a number whose cell holds a comma is followed by one line naming the
// option; a run that stops there says it after the refused row.
TEST(DecimalComma, RefusedNumberWithACommaNamesTheOption) {
  morv::sandbox::Config config;
  config.numeric_members = {"preis"};
  Upload u("sku,name,Preis\nA1,Chair,3\nA2,Table,\"12,50\"\nA3,Lamp,4\n", config);
  RunResult r = u.run("", {"--quiet"});
  EXPECT_EQ(r.status, 1);
  const std::string refusal =
      "Row 2, SKU A2: POST /api/v2/products/ failed with HTTP 400: "
      "{\"preis\":[\"A valid number is required.\"]}\n"
      "The column \"Preis\" holds a decimal comma (\"12,50\"); add --decimal-comma Preis to send "
      "its numbers with a decimal point.\n"
      "Stopped: 1 products created, 0 skipped, 1 failed, 1 not sent in ";
  EXPECT_EQ(r.err.substr(0, refusal.size()), refusal) << r.err;

  // With the option the same file goes through; without a comma no hint is given.
  Upload fixed("sku,name,Preis\nA1,Chair,3\nA2,Table,\"12,50\"\n", config);
  EXPECT_EQ(fixed.run("", {"--decimal-comma", "Preis"}).status, 0);
  Upload other("sku,name,Preis\nA1,Chair,zwölf\n", config);
  RunResult o = other.run("", {"--quiet"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find("--decimal-comma"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace morv::testing
