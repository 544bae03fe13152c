#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/json_view.h"
#include "service/product_id.h"

namespace morv::service {

// A product as the service holds it, from a lookup: its id, its members as the service gives
// them (texts or numbers; "id" and "kiv_data" left out) and its extra-content document (null
// when none was attached).
struct ProductState {
  ProductId id;
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  nlohmann::ordered_json kiv_data;
};

// A listed product seen without being built (see MorvServer::each_listed): its id, its members
// as ProductState holds them ("id" and "kiv_data" left out: an object) and its extra-content
// document (null when none). Valid for the call it is handed to.
struct ListedProduct {
  const ProductId& id;
  const JsonView& members;
  const JsonView& kiv_data;
};

// One page of the catalogue's listing: the total the service gave (`count`, when it gave one),
// the next page's URL (on the service's own origin; none on the last page), whether the answer
// pages at all (a service that does not page gives everything with no "next" member), and the
// products with a usable id and a text "sku" (their members include "sku"); `unusable` counts
// the results that had neither. `unbuilt`: the products were left where the page's reading
// holds them, `products` empty and `unusable` 0, for MorvServer::each_listed to show and count
// (read_page was asked so).
struct ListingPage {
  std::optional<std::uint64_t> count;
  std::optional<std::string> next;
  bool pages = false;
  std::vector<ProductState> products;
  std::size_t unusable = 0;
  bool unbuilt = false;
};

// A page of the listing as it came with a 2xx status, before MorvServer::read_page reads it: the
// request's path (its messages name it) and the body, kept unread so that the next page can be
// asked for first.
struct PageBody {
  std::string path;
  std::string text;
};

// What became of a request, judged once, where the service's answer is read.
struct Answer {
  enum class Kind {
    created,    // a create succeeded: `id`
    duplicate,  // a create was refused because the service has the SKU already
    accepted,   // extra content, an update or a deletion succeeded
    found,      // a lookup found the product with exactly this SKU: `product`
    not_found,  // a lookup answered without a product of this SKU; an update or deletion: 404
    page,       // a page of the listing came: `page_body` (MorvServer::read_page: `page`)
    refused,    // any other answer: `status` and `message` say what it was
    no_answer,  // no response came (connection, time-out, an answer too large): `message`
  };
  Kind kind = Kind::no_answer;
  long status = 0;  // the HTTP status of the answer; 0 when none came
  std::optional<ProductId> id;
  std::optional<ProductState> product;
  std::optional<ListingPage> page;
  std::optional<PageBody> page_body;
  // For refused, no_answer, and not_found of an update or a deletion: the report of the
  // failure ("POST /api/v2/products/ failed with HTTP 500: ..."), secrets masked, ready to print.
  std::string message;
  // The service's body as a message may show it (secrets masked, cut, control characters
  // escaped), for the kinds whose report may show it: duplicate, found and not_found (of a
  // lookup only when asked for), and refused.
  // Empty for created and accepted (working it out costs a search of the whole answer for
  // echoed secrets, and no report shows it) and when no response came.
  std::string body;
};

}  // namespace morv::service
