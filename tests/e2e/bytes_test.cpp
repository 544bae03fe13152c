// The input's bytes carried exactly: line breaks inside quoted values, ISO-8859-1 (read as
// windows-1252 reads it) and the byte-order mark, through the run, --check, the failed-rows file
// and an update's comparison.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

using nlohmann::ordered_json;

std::vector<morv::sandbox::ReceivedRequest> writes(Upload& u) {
  std::vector<morv::sandbox::ReceivedRequest> found;
  for (const auto& request : u.service.sandbox().requests()) {
    if (request.method != "GET") found.push_back(request);
  }
  return found;
}

// A quoted value's line breaks, whichever they are, reach the service, the failed-rows file and
// the comparison byte for byte; the row ends stay the file's.
TEST(QuotedLineBreaks, AreCarriedUnchangedEverywhere) {
  struct Case {
    const char* what;
    std::string value;    // inside the quotes
    std::string row_end;  // after each row; the last one's is left out when `final_break` is not
    bool final_break = true;
  } cases[] = {
      {"LF", "a\nb", "\n"},
      {"CRLF", "a\r\nb", "\r\n"},
      {"CR", "a\rb", "\r"},
      {"mixed", "\r\na\rb\n\r\r\n", "\r\n"},
      {"at the end of a file without a final line break", "a\r\nb\r", "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string header = "sku,name,desc" + c.row_end;
    const std::string created = "A1,Chair,\"" + c.value + "\"" + c.row_end;
    const std::string refused = "R1,Table,\"" + c.value + "\"" + (c.final_break ? c.row_end : "");
    morv::sandbox::Config config;
    config.refuse_skus = {"R1"};
    Upload u(header + created + refused, config);

    RunResult check = u.run("", {"--check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("Rows: 2\n"), std::string::npos) << check.out;
    EXPECT_TRUE(u.service.sandbox().requests().empty());

    const std::string failed = u.dir.file("failed.csv");
    RunResult r = u.run("", {"--keep-going", "--failed-rows", failed});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto sent = u.creates();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              ordered_json({{"sku", "A1"}, {"name", "Chair"}, {"desc", c.value}}).dump());
    EXPECT_EQ(sent[1].body,
              ordered_json({{"sku", "R1"}, {"name", "Table"}, {"desc", c.value}}).dump());
    // The row as the file holds it; a last row without a line break gets the header's.
    EXPECT_EQ(read_file(failed), header + refused + (c.final_break ? "" : c.row_end));

    // A product that holds the file's value (written by another program) is left alone.
    Upload held(header + "U1,Lamp,\"" + c.value + "\"" + (c.final_break ? c.row_end : ""));
    held.service.sandbox().seed_product({{"sku", "U1"}, {"name", "Lamp"}, {"desc", c.value}});
    RunResult update = held.run("", {"--existing", "update"});
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_TRUE(writes(held).empty());
    EXPECT_NE(update.out.find("0 Products were updated, 1 were unchanged.\n"), std::string::npos)
        << update.out;
  }
}

// The ISO-8859-1 fallback reads 0x80-0x9F as windows-1252 does; a log the earlier reading
// wrote (U+0080 for the byte 0x80) still leaves its row out, and the failed-rows file holds the
// input's own bytes.
TEST(Windows1252Fallback, ReadsWritesBackAndKnowsTheEarlierLog) {
  std::string high;
  for (int byte = 0x80; byte < 0xA0; ++byte) high += static_cast<char>(byte);
  const std::string header = "sku,name\n";
  const std::string refused = "R\x93,Gr\xFC\xDF \x84x\x94\n";
  morv::sandbox::Config config;
  config.refuse_skus = {"R\xE2\x80\x9C"};  // "R“"
  Upload u(header + "E1," + high + "\n\x80" + "5,Euro\n" + refused, config);
  u.on_service(
      {"\xC2\x80"
       "5"});
  write_file(u.log, R"({"posted_skus": ["\u00805"]})");

  RunResult check = u.run("", {"--check", "--latin1", "yes"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("Rows: 3\nProducts to create: 2\nRows already in the resume log: 1\n"),
            std::string::npos)
      << check.out;

  const std::string failed = u.dir.file("failed.csv");
  RunResult r = u.run("", {"--latin1", "yes", "--if-log-exists", "continue", "--keep-going",
                           "--failed-rows", failed});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("1 row is left out because the resume log holds its SKU.\n"),
            std::string::npos)
      << r.out;
  const auto sent = u.creates();
  ASSERT_EQ(sent.size(), 2u);
  const std::string windows =
      "\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d"
      "\u017d\u008f\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a"
      "\u0153\u009d\u017e\u0178";
  EXPECT_EQ(ordered_json::parse(sent[0].body),
            ordered_json::parse(R"({"sku":"E1","name":")" + windows + R"("})"));
  EXPECT_EQ(ordered_json::parse(sent[1].body),
            ordered_json::parse(R"({"sku":"R\u201c","name":"Gr\u00fc\u00df \u201ex\u201d"})"));
  EXPECT_EQ(read_file(failed), header + refused);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["\u00805", "E1"]})");
}

// The failed-rows file opens as the input does (its byte-order mark, its line ends), and one
// that cannot be written says why, without reading the input again.
TEST(FailedRows, KeepTheMarkAndLineEndsAndSayWhyTheyCannotBeWritten) {
  const std::string header = "\xEF\xBB\xBFsku,name\r\n";
  const std::string refused = "R1,\"Gr\xC3\xBC\xC3\x9F\r\ngott\"\r\n";
  morv::sandbox::Config config;
  config.refuse_skus = {"R1"};
  Upload u(header + "A1,Chair\r\n" + refused + "A2,Table\r\n", config);
  const std::string failed = u.dir.file("failed.csv");
  RunResult r = u.run("", {"--keep-going", "--failed-rows", failed});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(failed), header + refused);

  struct Case {
    const char* what;
    std::string path;
    const char* reason;
  } cases[] = {
      {"a folder that does not exist", u.dir.file("missing") + "/failed.csv",
       "No such file or directory"},
      {"a folder", u.dir.path(), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult refused_run =
        u.run("", {"--keep-going", "--failed-rows", c.path, "--if-log-exists", "restart"});
    EXPECT_EQ(refused_run.status, 1) << refused_run.err;
    EXPECT_NE(refused_run.err.find("Could not write " + c.path + ": " + c.reason + ".\n"),
              std::string::npos)
        << refused_run.err;
    EXPECT_EQ(refused_run.err.find("changed"), std::string::npos) << refused_run.err;
  }
}

}  // namespace
}  // namespace morv::testing
