// Fuzzes the fast reading of a listing page against nlohmann's: whatever body simdjson reads
// (PageReader::read), nlohmann reads too, and every member, list size and element PageReader
// builds is what json_members builds, of the same kinds throughout (an unsigned 0 is not a
// signed one, 1.0 is not 1); the products a page left unbuilt shows (each_listed_product) are
// those read_listing builds, seen the same through JsonView; and the quick look for "next"
// (first_next) stays inside the body whatever it is given.
//
// Input: the body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "same_json.h"
#include "service/json_members.h"
#include "service/json_view.h"
#include "service/listing_reading.h"
#include "service/page_reader.h"

namespace {

using morv::service::JsonView;
using morv::service::ListedProduct;
using morv::test::same_json;
using nlohmann::ordered_json;

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(body.size()),
               body.data());
  std::abort();
}

// What a view shows, as a text that tells apart whatever the export tells apart: each kind, its
// value to the bit, an object's members in order and its JSON text, a list's JSON text.
std::string shown(const JsonView& value) {
  switch (value.kind()) {
    case JsonView::Kind::null:
      return "n";
    case JsonView::Kind::boolean:
      return value.boolean() ? "t" : "f";
    case JsonView::Kind::integer:
      return "i" + std::to_string(value.integer());
    case JsonView::Kind::unsigned_integer:
      return "u" + std::to_string(value.unsigned_integer());
    case JsonView::Kind::fraction: {
      const double number = value.fraction();
      std::uint64_t bits = 0;
      std::memcpy(&bits, &number, sizeof bits);
      return "d" + std::to_string(bits);
    }
    case JsonView::Kind::text:
      return "s" + std::to_string(value.text().size()) + ":" + std::string(value.text());
    case JsonView::Kind::object: {
      std::string out = "{" + value.json_text();
      morv::service::each_member(value, [&out](std::string_view name, const JsonView& member) {
        out += std::to_string(name.size()) + ":" + std::string(name) + "=" + shown(member) + ",";
      });
      return out + "}";
    }
    case JsonView::Kind::list:
      return "[" + value.json_text();
    case JsonView::Kind::other:
      return "?";
  }
  return "";
}

std::string shown(const ListedProduct& product) {
  return (product.id.is_number() ? "#" : "$") + product.id.str() + " " + shown(product.members) +
         " " + shown(product.kiv_data);
}

// The listing's two readings of `body` show the same products.
void same_products(std::string_view body) {
  static morv::service::PageReader reader;
  const std::string server = "http://127.0.0.1:8000";
  auto built = morv::service::read_listing(reader, body, server);
  auto seen = morv::service::read_listing(reader, body, server, false);
  if (built.index() != seen.index()) fail("a page refused by one reading only", body);
  const auto* page = std::get_if<morv::service::ListingPage>(&seen);
  if (page == nullptr) return;
  const auto& want = std::get<morv::service::ListingPage>(built);
  std::vector<std::string> got;
  std::size_t unusable = page->unusable;
  if (page->unbuilt) {
    unusable += morv::service::each_listed_product(
        reader, [&got](const ListedProduct& product) { got.push_back(shown(product)); });
  } else {
    for (const auto& product : page->products) {
      const morv::service::NlohmannView members(product.members), kiv(product.kiv_data);
      got.push_back(shown(ListedProduct{product.id, members, kiv}));
    }
  }
  if (unusable != want.unusable) fail("unusable results counted otherwise", body);
  if (got.size() != want.products.size()) fail("products missing or added", body);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& product = want.products[i];
    const morv::service::NlohmannView members(product.members), kiv(product.kiv_data);
    if (got[i] != shown(ListedProduct{product.id, members, kiv}))
      fail("a product seen otherwise", body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto next = morv::service::first_next(body)) {
    if (next->data() < body.data() || next->data() + next->size() > body.data() + body.size()) {
      fail("first_next points outside the body", body);
    }
  }
  same_products(body);
  static morv::service::PageReader reader;
  if (!reader.read(body)) return 0;
  const auto want = morv::service::json_members(body, {"count", "next", "results"});
  if (!want) fail("simdjson read a body nlohmann refuses", body);
  for (const char* name : {"count", "next", "results"}) {
    const auto got = reader.member(name);
    const auto found = want->find(name);
    if (got.has_value() != (found != want->end())) fail("a member found by one reading only", body);
    if (got && !same_json(*got, *found)) fail("a member built otherwise", body);
  }
  const auto results = want->find("results");
  const auto listed = reader.list_size("results");
  const bool list = results != want->end() && results->is_array();
  if (listed.has_value() != list) fail("a list seen by one reading only", body);
  if (!list) return 0;
  if (*listed != results->size()) fail("a list of another size", body);
  std::size_t at = 0;
  reader.each_element("results", [&](ordered_json& element) {
    if (at >= results->size() || !same_json(element, (*results)[at]))
      fail("an element built otherwise", body);
    ++at;
  });
  if (at != results->size()) fail("elements missing", body);
  return 0;
}
