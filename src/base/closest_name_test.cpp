#include "base/closest_name.h"

#include <gtest/gtest.h>

namespace morv::base {
namespace {

// Options are guessed by closest_option (cli/suggestion_test.cpp); column names besides by
// what they abbreviate.
TEST(ClosestColumn, TyposAndAbbreviationsOfHeaderNames) {
  const std::vector<std::string> names = {"Artikelnummer", "Bezeichnung", "Bezeichnung kurz",
                                          "Preis (EUR)",   "Bild",        "Bildunterschrift"};
  struct Case {
    const char* typed;
    const char* meant;  // nullptr: no guess
  } cases[] = {
      {"Bezeichnug", "Bezeichnung"},       // one left out
      {"artikelnummer", "Artikelnummer"},  // one edit: the case of one letter
      {"Artikelnr", "Artikelnummer"},      // shortened
      {"artnr", "Artikelnummer"},          // shortened, case ignored
      {"Preis", "Preis (EUR)"},            // the only name beginning so
      {"Bld", "Bild"},                     // one edit, though it abbreviates both
      {"Bdt", "Bildunterschrift"},         // abbreviates that one alone
      {"Bzg", nullptr},                    // abbreviates two: no guess
      {"Gewicht", nullptr},
      {"Ar", "Artikelnummer"},  // the only name beginning so
      {"Bl", nullptr},          // too short to abbreviate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto got = closest_column(c.typed, names);
    if (c.meant == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.meant);
    }
  }
}

}  // namespace
}  // namespace morv::base
