#pragma once

#include "upload/morv_server.h"

namespace morv::upload {

// The service's refusal of a SKU it already has: HTTP 400 with a JSON object whose "sku" array
// starts with exactly "SKU must be unique within this company.".
bool is_duplicate_refusal(const Response& response);

}  // namespace morv::upload
