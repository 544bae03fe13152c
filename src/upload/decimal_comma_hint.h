#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "csv_input/column_plan.h"
#include "csv_input/header.h"
#include "service/answer.h"

namespace morv::upload {

// The line after a refusal that reads as the service's refusal of a number ("A valid number is
// required") for a member whose value in the refused row, `post_data`, holds a comma: it names
// --decimal-comma with that member's column (as `header` names it). nullopt for another
// refusal, a value without a comma, or a column read with a decimal comma already.
std::optional<std::string> decimal_comma_hint(const service::Answer& answer,
                                              const nlohmann::ordered_json& post_data,
                                              const csv_input::Header& header,
                                              const csv_input::ColumnPlan& plan);

}  // namespace morv::upload
