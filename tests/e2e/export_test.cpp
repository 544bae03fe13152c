// --export against the sandbox: the file's bytes, the settings, progress and report, what is
// refused on the command line, an export stopped half way, and the round trip: an export
// imported back, into the same service and into an empty one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sandbox_fixture.h"
#include "scratch.h"
#include "subprocess.h"
#include "tool.h"
#include "upload/compare.h"
#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string RULE(62, '=');

RunResult tool(const std::vector<std::string>& args) {
  return run_program(TOOL, args, "", "", {{"NO_COLOR", "1"}});
}

// The command line of an export of `service` to `path`.
std::vector<std::string> export_args(StartedSandbox& service, const std::string& path,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--export", path, "--server", service.url(), "--token", TOKEN};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The listing's requests the service received, as sent (path and query).
std::vector<std::string> pages_asked(StartedSandbox& service) {
  std::vector<std::string> targets;
  for (const auto& request : service.sandbox().requests()) {
    if (request.method == "GET" && request.target.rfind("/api/v2/products/?page_size=", 0) == 0) {
      targets.push_back(request.target);
    }
  }
  return targets;
}

// Whatever was not a GET: an export writes nothing to the service.
std::size_t writes(StartedSandbox& service) {
  std::size_t count = 0;
  for (const auto& request : service.sandbox().requests()) count += request.method != "GET";
  return count;
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void seed(StartedSandbox& service, const std::vector<ordered_json>& products) {
  for (const auto& product : products) service.sandbox().seed_product(product);
}

// The file, settings, progress and report of an export that reads several pages; with --quiet
// only the closing line.
TEST(ExportRun, FileSettingsProgressAndReport) {
  morv::sandbox::Config config;
  config.page_size_max = 2;
  StartedSandbox service(config);
  seed(service, {{{"sku", "A1"}, {"name", "Chair; oak"}, {"price", 129.5}},
                 {{"sku", "A2"}, {"name", "Table"}, {"colour", "red"}},
                 {{"sku", "A3"},
                  {"name", "Lamp \"Luna\""},
                  {"kiv_data", {{"custom", "c"}, {"link", {{"en", "e"}}}}}},
                 {{"sku", "A4"}, {"name", "Größe"}, {"price", 5}, {"colour", " blue"}},
                 {{"sku", "A5"}, {"name", "Bed"}}});
  ScopedTempDir dir;
  const std::string path = dir.file("catalogue.csv");
  const std::string report = dir.file("report.csv");
  RunResult r = tool(export_args(service, path, {"--delimiter", ";", "--bom", "--report", report}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Warning: 3 products lack a member that others hold as a number (price); written as "
            "an empty cell, it is sent as empty text, which a service that holds numbers may "
            "refuse.\n");
  EXPECT_EQ(read_file(path),
            "\xEF\xBB\xBFsku;name;price;colour;kiv:custom;kiv:link:en\n"
            "A1;\"Chair; oak\";129.5;;;\n"
            "A2;Table;;red;;\n"
            "A3;\"Lamp \"\"Luna\"\"\";;;c;e\n"
            "A4;Größe;5;\" blue\";;\n"
            "A5;Bed;;;;\n");
  EXPECT_EQ(read_file(report),
            "row,sku,outcome,id,status,message\n1,A1,exported,1,,\n2,A2,exported,2,,\n"
            "3,A3,exported,3,,\n4,A4,exported,4,,\n5,A5,exported,5,,\n");
  const std::string start =
      RULE + "\nRunning utility with these settings\n\n\tServer               " + service.url() +
      "\n\tUsername/token       demo-token...\n\tExport File          " + path +
      "\n\tVerbose Logging      False\n\tDelimiter            ;\n\tByte-order Mark      True\n"
      "\tReport               " +
      report + "\n" + RULE + "\nExporting the catalogue\n";
  ASSERT_EQ(r.out.substr(0, start.size()), start);
  const std::string rest = r.out.substr(start.size());
  EXPECT_TRUE(std::regex_match(
      rest, std::regex("Exported 5 of 5 products \\([0-9]+/s\\), 3 pages, [0-9.]+ s\n"
                       "Exported 5 products in 3 pages to " +
                       path + "\\.\n")))
      << rest;
  const std::vector<std::string> pages = pages_asked(service);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], "/api/v2/products/?page_size=1000");
  for (const auto& request : service.sandbox().requests()) {
    if (request.target.rfind("/api/v2/products/?page_size=", 0) != 0) continue;
    EXPECT_NE(request.headers.at("accept-encoding").find("gzip"), std::string::npos);
  }
  EXPECT_EQ(writes(service), 0u);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"catalogue.csv", "report.csv"}));

  RunResult quiet = tool(export_args(service, path, {"--quiet"}));
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "Exported 5 products in 3 pages to " + path + ".\n");
  EXPECT_EQ(quiet.err, r.err);
}

// The same file however the service gives its listing: in pages of 3, of 1000, or all at once
// without paging.
TEST(ExportRun, TheSameFileWhateverThePages) {
  struct Case {
    const char* what;
    int page_size_max;
    bool no_paging;
    const char* pages;
  } cases[] = {
      {"pages of 3", 3, false, "4 pages"},
      {"one page", 0, false, "1 page"},
      {"a service that does not page", 0, true, "1 page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morv::sandbox::Config config;
    config.page_size_max = c.page_size_max;
    config.no_paging = c.no_paging;
    StartedSandbox service(config);
    std::string expected = "sku,name\n";
    for (int i = 1; i <= 10; ++i) {
      const std::string sku = "P" + std::to_string(i);
      service.sandbox().seed_product({{"sku", sku}, {"name", "n"}});
      expected += sku + ",n\n";
    }
    ScopedTempDir dir;
    const std::string path = dir.file("catalogue.csv");
    RunResult r = tool(export_args(service, path, {"--quiet"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Exported 10 products in " + std::string(c.pages) + " to " + path + ".\n");
    EXPECT_EQ(read_file(path), expected);
  }
}

// What the listing found amiss is said after the file is written: here a product deleted after
// its page was read, so the last page counts one product fewer than were seen.
TEST(ExportRun, SaysWhatTheListingFound) {
  morv::sandbox::Config config;
  config.page_size_max = 2;
  config.latency_ms = 100;  // the second page is made well after it is asked for
  StartedSandbox service(config);
  std::string expected = "sku,name\n";
  for (int i = 1; i <= 10; ++i) {
    service.sandbox().seed_product({{"sku", "S" + std::to_string(i)}, {"name", "n"}});
    expected += "S" + std::to_string(i) + ",n\n";
  }
  ScopedTempDir dir;
  const std::string path = dir.file("catalogue.csv");
  Subprocess child(TOOL, {export_args(service, path, {"--quiet"}), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  ASSERT_TRUE(wait_until([&] { return pages_asked(service).size() >= 2; }));
  ASSERT_TRUE(service.sandbox().remove_product("S1"));
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.err(),
            "Warning: The listing's last page counted 9 products, but 10 were seen (1 more): "
            "products came or went while it was read.\n");
  EXPECT_EQ(read_file(path), expected);
}

// With a profile whose columns rename the input's, the export's header carries the input's
// names, so the file loads back under the same profile: every product unchanged.
TEST(ExportRun, LoadsBackUnderTheProfilesRenames) {
  StartedSandbox service;
  seed(service, {{{"sku", "A1"}, {"name", "Chair"}, {"farbe", "rot"}},
                 {{"sku", "A2"}, {"name", "Table"}, {"farbe", "blau"}}});
  ScopedTempDir home;
  home.write("config/morv-upload/config.toml",
             "[profiles.shop]\nserver = \"" + service.url() +
                 "\"\n[profiles.shop.columns]\nArtikelnummer = \"sku\"\nBezeichnung = \"name\"\n");
  const std::map<std::string, std::string> env = {
      {"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", home.path() + "/config"}, {"HOME", home.path()}};
  const std::string path = home.file("catalogue.csv");
  RunResult exported = run_program(
      TOOL, {"--export", path, "--profile", "shop", "--token", TOKEN, "--quiet"}, "", "", env);
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(read_file(path), "Artikelnummer,Bezeichnung,farbe\nA1,Chair,rot\nA2,Table,blau\n");
  RunResult plan = run_program(
      TOOL,
      {path, "--profile", "shop", "--token", TOKEN, "--existing", "update", "--plan", "--quiet"},
      "", "", env);
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.out,
            "unchanged A1\nunchanged A2\nPlan: 0 to create, 0 to update, 2 unchanged. Nothing "
            "was sent.\n");
}

// What the command line may not hold with --export is a usage error, before anything is sent.
TEST(ExportRun, UsageErrors) {
  StartedSandbox service;
  ScopedTempDir dir;
  const std::string path = dir.file("catalogue.csv");
  const std::string folder = dir.file("folder.csv");
  fs::create_directory(folder);
  const std::string input = dir.write("items.csv", "sku,name\nA1,Chair\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {export_args(service, path, {input}),
       "--export takes no CSV file: the products come from the service"},
      {export_args(service, path, {"--jobs", "4"}), "--jobs cannot be used with --export"},
      {export_args(service, path, {"--existing", "update"}),
       "--existing cannot be used with --export"},
      {export_args(service, path, {"--logfile", dir.file("x.log")}),
       "--logfile cannot be used with --export"},
      {export_args(service, path, {"--check"}), "--check cannot be used with --export"},
      {export_args(service, path, {"--undo", dir.file("j")}),
       "--undo cannot be used with --export"},
      {{input, "--bom", "--token", TOKEN}, "--bom needs --export"},
      {export_args(service, dir.file("catalogue.txt")),
       "--export " + dir.file("catalogue.txt") +
           ": the name must end in .csv, the only files the import reads"},
      {export_args(service, folder),
       "--export " + folder + " is not a regular file; choose another path"},
      {export_args(service, path, {"--report", path}), "--export and --report name the same file"},
      {export_args(service, path, {"--report", dir.file(".catalogue.csv.Tmp123")}),
       "--report " + dir.file(".catalogue.csv.Tmp123") +
           " would be written over a temporary file of --export; choose another path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "morv-upload: error: " + c.message +
                         "\nUsage: morv-upload [OPTIONS] csv (see --help)\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service.sandbox().requests().empty());
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"folder.csv", "items.csv"}));
}

// Ctrl-C while a page is on its way: that page is read, no other is asked for, and the export
// ends with 130, saying how far it came, leaving no file and no temporary.
TEST(ExportStop, InterruptedLeavesNoFile) {
  morv::sandbox::Config config;
  config.page_size_max = 5;
  config.latency_ms = 50;  // the listing's 20 pages take a second: the stop comes first
  StartedSandbox service(config);
  for (int i = 1; i <= 100; ++i) {
    service.sandbox().seed_product({{"sku", "S" + std::to_string(i)}, {"name", "n"}});
  }
  ScopedTempDir dir;
  const std::string path = dir.file("catalogue.csv");
  Subprocess child(TOOL, {export_args(service, path), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  ASSERT_TRUE(wait_until([&] { return pages_asked(service).size() >= 3; }));
  service.sandbox().hold_responses();
  ASSERT_TRUE(wait_until([&] {
    return service.sandbox().wait_for_in_flight(1, std::chrono::milliseconds(10)) &&
           pages_asked(service).size() >= 3;
  }));
  child.send_signal(SIGINT);
  ASSERT_TRUE(
      child.wait_for_output("press Ctrl-C again to stop now.\n", std::chrono::seconds(20), true));
  service.sandbox().release_responses();
  EXPECT_EQ(child.wait(), 130);
  const std::size_t pages = pages_asked(service).size();
  EXPECT_LT(pages, 20u);
  EXPECT_EQ(child.err(),
            "Stopping after the page of the listing in flight; press Ctrl-C again to stop now.\n"
            "Interrupted: " +
                std::to_string(pages * 5) + " products read in " + std::to_string(pages) +
                " pages; nothing was written to " + path + ".\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A listing that fails on its third page: status 1, the failure and how far the export came,
// and the file that was there before left as it was, no temporary beside it.
TEST(ExportStop, ListingThatFailsOnPageThree) {
  morv::sandbox::Config config;
  config.page_size_max = 2;
  config.fail_page = 3;
  StartedSandbox service(config);
  for (int i = 1; i <= 10; ++i) {
    service.sandbox().seed_product({{"sku", "S" + std::to_string(i)}, {"name", "n"}});
  }
  ScopedTempDir dir;
  const std::string path = dir.write("catalogue.csv", "sku,name\nOLD,kept\n");
  RunResult r = tool(export_args(service, path, {"--quiet"}));
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> pages = pages_asked(service);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(r.err, "GET " + pages[2] +
                       " failed with HTTP 500: {\"detail\":\"Injected failure: a listing page.\"}\n"
                       "Stopped: 4 products read in 2 pages; nothing was written to " +
                       path + ".\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path), "sku,name\nOLD,kept\n");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"catalogue.csv"}));
}

// One of each kind of value that would not come back the same way: a warning line each, after
// the file is written; the run still succeeds.
TEST(ExportRun, WarnsOfWhatCannotComeBack) {
  StartedSandbox service;
  seed(service, {{{"sku", "W1"},
                  {"name", "=HYPERLINK(\"x\")"},
                  {"dims", {{"w", 1}}},
                  {"Colour", "red"},
                  {"image", "w1.png"},
                  {"gone", nullptr},
                  {"new", true},
                  {"stock", 3},
                  {"kiv_data", {{"deep", {{"a", {{"b", "c"}}}}}, {"link", "x"}}}},
                 {{"sku", "W2"}, {"name", ""}, {"kiv_data", {{"link", {{"en", "y"}}}}}}});
  ScopedTempDir dir;
  const std::string path = dir.file("catalogue.csv");
  RunResult r = tool(export_args(service, path, {"--quiet"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Warning: 1 cell begins with =, +, - or @, which a spreadsheet may run as a formula; "
            "it is written as it is.\n"
            "Warning: 1 member value is an object or a list, written as JSON text; imported, it "
            "comes back as text.\n"
            "Warning: 1 column name is not lower case (Colour); the import lower-cases names, so "
            "its values come back under the lower-case name.\n"
            "Warning: 1 product has an image; the import never sends an image, so it does not "
            "come back.\n"
            "Warning: 1 kiv value holds more than two levels or a list, written as JSON text; "
            "imported, it comes back as text.\n"
            "Warning: 1 kiv key is a value in one product and an object in another (link); the "
            "import reads one of the two forms, so the other does not come back.\n"
            "Warning: 1 member value is null, written as an empty cell; imported into an empty "
            "service, it comes back as empty text.\n"
            "Warning: 1 product lacks a member that others hold as a number (stock); written as "
            "an empty cell, it is sent as empty text, which a service that holds numbers may "
            "refuse.\n"
            "Warning: 1 value is true or false, written as text; imported, it is sent as text, "
            "which an update compares as text.\n"
            "Warning: 1 product has no name; the import refuses a file with such a row until its "
            "name is filled in.\n");
  EXPECT_EQ(read_file(path),
            "sku,name,dims,Colour,image,gone,new,stock,kiv:deep:a,kiv:link,kiv:link:en\n"
            "W1,\"=HYPERLINK(\"\"x\"\")\",\"{\"\"w\"\":1}\",red,w1.png,,true,3,"
            "\"{\"\"b\"\":\"\"c\"\"}\",x,\n"
            "W2,,,,,,,,,,y\n");
}

// A catalogue that covers what the round trip promises: numbers held as numbers (and a decimal
// held as text), texts with
// quotes, both delimiters, line breaks and non-ASCII letters, padded and formula-like texts,
// empty and missing members, kiv documents of one and two levels, and none.
std::vector<ordered_json> round_trip_catalogue() {
  return {
      {{"sku", "R1"}, {"name", "Chair"}, {"price", 129.5}, {"colour", "oak"}},
      {{"sku", "R2"},
       {"name", "Say \"hi\", then; leave"},
       {"price", 20},
       {"note", "two\nlines\n"},
       {"kiv_data", {{"custom", "c2"}}}},
      {{"sku", "R3"},
       {"name", "Größe ÉCLAT Ærø ☕"},
       {"price", "12.00"},
       {"colour", ""},
       {"kiv_data", {{"link", {{"en", "https://x.example/?a=1,2"}, {"de", "ü"}}}, {"n", 3}}}},
      {{"sku", "R4"}, {"name", " padded\t"}, {"price", 0.1}, {"note", "-not a formula?"}},
      {{"sku", "R5"}, {"name", "Nothing more"}, {"price", 3}},
      {{"sku", "R6;x"},
       {"name", "'quoted'"},
       {"price", 1e20},
       {"kiv_data", {{"custom", ""}, {"link", {{"en", "\"e\""}}}}}},
  };
}

// Every member and the kiv document of each product of `from` equal (by the update's equality)
// to those of the product with its SKU in `to`, and no product more or less.
void expect_same_catalogue(StartedSandbox& from, StartedSandbox& to) {
  const auto listed = [](StartedSandbox& service) {
    std::map<std::string, ordered_json> by_sku;
    for (const auto& product : service.sandbox().products()) {
      by_sku[product["sku"].get<std::string>()] = ordered_json::parse(product.dump());
    }
    return by_sku;
  };
  const auto original = listed(from);
  const auto recreated = listed(to);
  ASSERT_EQ(recreated.size(), original.size());
  for (const auto& [sku, product] : original) {
    SCOPED_TRACE(sku);
    ASSERT_EQ(recreated.count(sku), 1u);
    const ordered_json& copy = recreated.at(sku);
    for (const ordered_json* side : {&product, &copy}) {
      for (auto it = side->begin(); it != side->end(); ++it) {
        if (it.key() == "id") continue;
        const ordered_json a = product.value(it.key(), ordered_json());
        const ordered_json b = copy.value(it.key(), ordered_json());
        EXPECT_TRUE(upload::values_equal(a, b)) << it.key() << ": " << a << " vs " << b;
      }
    }
  }
}

// The export of `catalogue` (with a byte-order mark when `bom`) from a service holding prices as
// numbers, in several pages: imported with --existing update --plan into that service, every
// product is unchanged and nothing is sent; imported into an empty service, every product and
// kiv document comes back equal.
void round_trip(const std::vector<ordered_json>& catalogue, char delimiter, bool bom = false) {
  morv::sandbox::Config config;
  config.numeric_members = {"price"};
  config.page_size_max = 4;
  StartedSandbox service(config);
  seed(service, catalogue);
  ScopedTempDir dir;
  const std::string path = dir.file("catalogue.csv");
  std::vector<std::string> options = {"--quiet", "--delimiter", std::string(1, delimiter)};
  if (bom) options.push_back("--bom");
  RunResult exported = tool(export_args(service, path, options));
  ASSERT_EQ(exported.status, 0) << exported.err;

  // Read back without --delimiter: the import finds this file's from its header.
  const std::size_t before = service.sandbox().requests().size();
  RunResult plan = tool({path, "--server", service.url(), "--token", TOKEN, "--existing", "update",
                         "--plan", "--quiet"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  std::string unchanged;
  for (const auto& product : catalogue) {
    unchanged += "unchanged " + product["sku"].get<std::string>() + "\n";
  }
  EXPECT_EQ(plan.out, unchanged + "Plan: 0 to create, 0 to update, " +
                          std::to_string(catalogue.size()) + " unchanged. Nothing was sent.\n");
  const auto requests = service.sandbox().requests();
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].method, "GET");

  StartedSandbox empty(config);
  RunResult created = tool({path, "--server", empty.url(), "--token", TOKEN, "--quiet"});
  ASSERT_EQ(created.status, 0) << created.err << created.out << read_file(path);
  expect_same_catalogue(service, empty);
}

TEST(ExportRoundTrip, BothWaysWithCommas) { round_trip(round_trip_catalogue(), ','); }

TEST(ExportRoundTrip, BothWaysWithSemicolonsAndAByteOrderMark) {
  round_trip(round_trip_catalogue(), ';', true);
}

// Carriage returns inside values: CRLF and a lone CR must arrive as they were.
TEST(ExportRoundTrip, CarriageReturnsInValues) {
  round_trip({{{"sku", "C1"}, {"name", "Windows\r\nlines"}, {"note", "old\rMac"}},
              {{"sku", "C2"}, {"name", "Plain"}, {"kiv_data", {{"custom", "a\r\nb"}}}}},
             ',');
}

}  // namespace
}  // namespace morv::testing
