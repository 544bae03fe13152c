#pragma once

#include "upload/morv_server.h"

namespace morv::upload {

// The service's words for a SKU it holds already.
inline constexpr const char* DUPLICATE_SKU_TEXT = "SKU must be unique within this company.";

// Whether a create answer is the service refusing a SKU it holds already: HTTP 400 with a JSON
// object whose "sku" is a list that starts with DUPLICATE_SKU_TEXT. Such a row is skipped as
// existing; every other answer is judged as usual.
bool is_duplicate_refusal(const Response& response);

}  // namespace morv::upload
