#include "upload/confirm.h"

#include <string>

#include "base/run_aborted.h"
#include "base/text.h"

namespace morv::upload {

bool confirmed(base::Console& console, std::string_view question, std::string_view hint) {
  std::string answer;
  try {
    answer = base::ascii_lower(console.prompt(question, hint));
  } catch (const base::RunAborted& aborted) {
    // The input ended: nobody agreed. A stop request is not an answer.
    if (aborted.status() != 1) throw;
    return false;
  }
  return answer == "y" || answer == "yes";
}

}  // namespace morv::upload
