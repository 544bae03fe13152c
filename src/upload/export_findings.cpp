/*
 * Words the tallies of an export as warning lines for the user. Names::add counts names and keeps
 * the first few as examples; lines() then goes through the tallies in a fixed order, with pick
 * choosing singular or plural and named listing the examples. A tally of zero gives no line, so an
 * export with nothing to report yields an empty list.
 */
#include "upload/export_findings.h"

#include <fmt/format.h>

#include "base/text.h"

namespace morv::upload {
namespace {

// Names shown after a count.
constexpr std::size_t NAMES_SHOWN = 3;

// Zero takes the plural form, though lines() drops a sentence whose main count is zero.
const char* pick(std::size_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// " (a, b, c and 4 more)", the names made safe for a terminal (an empty one as "").
std::string named(const ExportFindings::Names& names) {
  std::string text;
  for (const std::string& name : names.first) {
    // The two quotes for an empty name also keep the text from being empty, so the comma before
    // the next name is not lost.
    text += (text.empty() ? "" : ", ") + (name.empty() ? "\"\"" : base::printable(name));
  }
  // The count includes names that were not kept: with 7 added and 3 kept, 4 are reported as more.
  if (names.count > names.first.size()) {
    text += fmt::format(" and {} more", names.count - names.first.size());
  }
  return " (" + text + ")";
}

}  // namespace

// Counts each call, a repeated name included, so a caller that wants distinct names has to filter
// them first. The stored examples stop at NAMES_SHOWN however many names arrive.
void ExportFindings::Names::add(std::string_view name) {
  ++count;
  if (first.size() < NAMES_SHOWN) first.emplace_back(name);
}

std::vector<std::string> ExportFindings::lines() const {
  std::vector<std::string> lines;
  // Only the push depends on the count: the text is already formatted by then, so the arguments of
  // each call must also work for a zero count and an empty name list.
  const auto say = [&lines](std::size_t count, std::string text) {
    if (count > 0) lines.push_back("Warning: " + std::move(text));
  };
  say(formulas,
      fmt::format("{} {} with =, +, - or @, which a spreadsheet may run as a formula; {} "
                  "written as {}.",
                  formulas, pick(formulas, "cell begins", "cells begin"),
                  pick(formulas, "it is", "they are"), pick(formulas, "it is", "they are")));
  say(structured, fmt::format("{} member {} an object or a list, written as JSON text; imported, "
                              "{} back as text.",
                              structured, pick(structured, "value is", "values are"),
                              pick(structured, "it comes", "they come")));
  say(not_lower_case.count,
      fmt::format("{} column {} not lower case{}; the import lower-cases names, so {} back "
                  "under the lower-case name.",
                  not_lower_case.count, pick(not_lower_case.count, "name is", "names are"),
                  named(not_lower_case),
                  pick(not_lower_case.count, "its values come",
                       "their "
                       "values come")));
  say(images, fmt::format("{} {} an image; the import never sends an image, so {} not come back.",
                          images, pick(images, "product has", "products have"),
                          pick(images, "it does", "they do")));
  say(deep_kiv, fmt::format("{} kiv {} more than two levels or a list, written as JSON text; "
                            "imported, {} back as text.",
                            deep_kiv, pick(deep_kiv, "value holds", "values hold"),
                            pick(deep_kiv, "it comes", "they come")));
  say(kiv_shapes.count,
      fmt::format("{} kiv {} a value in one product and an object in another{}; the import "
                  "reads one of the two forms, so the other does not come back.",
                  kiv_shapes.count, pick(kiv_shapes.count, "key is", "keys are"),
                  named(kiv_shapes)));
  say(nulls, fmt::format("{} member {} null, written as {}; imported into an empty service, {} "
                         "back as empty text.",
                         nulls, pick(nulls, "value is", "values are"),
                         pick(nulls, "an empty cell", "empty cells"),
                         pick(nulls, "it comes", "they come")));
  // Two tallies meet in this sentence: the number counts products, while the bracketed list holds
  // the members they lack, so its "more" figure counts names and not products.
  say(numbers_lacking,
      fmt::format("{} {} a member that others hold as a number{}; written as an empty cell, it "
                  "is sent as empty text, which a service that holds numbers may refuse.",
                  numbers_lacking, pick(numbers_lacking, "product lacks", "products lack"),
                  named(numbers_lacked)));
  say(booleans, fmt::format("{} {} true or false, written as text; imported, {} sent as text, "
                            "which an update compares as text.",
                            booleans, pick(booleans, "value is", "values are"),
                            pick(booleans, "it is", "they are")));
  // The verb follows the number of values and the closing words follow the number of names: 5
  // values under 1 name read "5 values were left out" but end in "its name".
  say(left_out,
      fmt::format("{} {} left out: no column of the import can carry {}{}.", left_out,
                  pick(left_out, "value was", "values were"),
                  pick(left_out_names.count, "its name", "their names"), named(left_out_names)));
  say(kiv_not_object,
      fmt::format("{} {} kiv_data that is not an object; it was left out.", kiv_not_object,
                  pick(kiv_not_object, "product holds", "products hold")));
  say(nameless, fmt::format("{} {} no name; the import refuses a file with such a row until its "
                            "name is filled in.",
                            nameless, pick(nameless, "product has", "products have")));
  return lines;
}

}  // namespace morv::upload
