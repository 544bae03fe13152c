#include "upload/report.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch.h"
#include "test_console.h"

namespace morv::upload {
namespace {

using morv::testing::Ending;
using morv::testing::ending_of;

// A report that cannot be opened or written ends the run naming it and why; it prints nothing.
TEST(Report, FailureEndsTheRunNamingTheReport) {
  morv::testing::ScopedTempDir dir;
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing/report.csv"),
       "Could not write report " + dir.file("missing/report.csv") + ": No such file or directory."},
      {"/dev/full", "Could not write report /dev/full: No space left on device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ending_of([&] {
                Report report(c.path);
                report.write(RowResult{});
              }),
              (Ending{1, c.message}));
  }
}

}  // namespace
}  // namespace morv::upload
