// Fuzzes the fast reading of a listing page against nlohmann's: whatever body simdjson reads
// (PageReader::read), nlohmann reads too, and every member, list size and element PageReader
// builds is what json_members builds, of the same kinds throughout (an unsigned 0 is not a
// signed one, 1.0 is not 1); and the quick look for "next" (first_next) stays inside the body
// whatever it is given.
//
// Input: the body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "same_json.h"
#include "service/json_members.h"
#include "service/page_reader.h"

namespace {

using morv::test::same_json;
using nlohmann::ordered_json;

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(body.size()),
               body.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto next = morv::service::first_next(body)) {
    if (next->data() < body.data() || next->data() + next->size() > body.data() + body.size()) {
      fail("first_next points outside the body", body);
    }
  }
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
