#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/answer.h"
#include "service/page_reader.h"
#include "service/product_id.h"

namespace morv::service {

// A listed product object as a ProductState under `id` (the object's usable "id"): every member
// but "id" and "kiv_data", in the object's order, moved out of `listed`; "kiv_data" as the extra
// content (null when absent). The same for a lookup's match and a listing page's products.
ProductState listed_product(const ProductId& id, nlohmann::ordered_json&& listed);

// Why a 2xx listing page is not one: `why` is what follows the status in the message ("without a
// list of \"results\"", ...), empty when the body is no JSON object at all (the message is then
// the ordinary failure's).
struct PageRefusal {
  std::string why;
};

// The body of a 2xx listing page read whole (see ListingPage): through `reader` (simdjson) where
// it can, else through nlohmann; either way the members mean what nlohmann makes of them. A
// "next" must be on the origin of `server_url` (a page elsewhere would take the token there), a
// text or null. Unless `build`, a page `reader` reads is left unbuilt (ListingPage::unbuilt):
// its products are for each_listed_product to show and count, until the reader's next read.
std::variant<ListingPage, PageRefusal> read_listing(PageReader& reader, std::string_view text,
                                                    const std::string& server_url,
                                                    bool build = true);

// After read_listing left a page unbuilt, before `reader` reads again: each of its products that
// read_listing would build, in order, shown to `see` as it would have built it, nothing built but
// for a product that gives a name twice or for what JsonView::json_text writes. Returns the
// count of the results read_listing would have counted as unusable.
std::size_t each_listed_product(const PageReader& reader,
                                const std::function<void(const ListedProduct&)>& see);

}  // namespace morv::service
