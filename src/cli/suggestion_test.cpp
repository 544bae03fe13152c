#include "cli/suggestion.h"

#include <gtest/gtest.h>

namespace morv::cli {
namespace {

TEST(ClosestOption, GuessesTyposAndUniquePrefixesOnly) {
  const std::vector<std::string> names = {"--check", "--column",     "--jobs",   "--report",
                                          "--quiet", "--verbose",    "--server", "--strict",
                                          "--token", "--token-file", "--logfile"};
  struct Case {
    const char* typed;
    const char* meant;  // nullptr: no guess
  } cases[] = {
      {"--chekc", "--check"},   // two neighbours swapped: one edit
      {"--chck", "--check"},    // one left out
      {"--checkk", "--check"},  // one too many
      {"-check", "--check"},    // one dash: the dashes are not compared
      {"--jbos", "--jobs"},     // short names allow one edit
      {"--jb", nullptr},        // ... and no more
      {"--repotr", "--report"}, {"--verbos", "--verbose"}, {"--tokenfile", "--token-file"},
      {"--rep", "--report"},  // the only name beginning so
      {"--s", nullptr},       // --server and --strict begin so: no guess
      {"--colour", nullptr},  // three edits from --column
      {"--", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto got = closest_option(c.typed, names);
    if (c.meant == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.meant);
    }
  }
}

}  // namespace
}  // namespace morv::cli
