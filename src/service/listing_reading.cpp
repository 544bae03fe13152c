#include "service/listing_reading.h"

#include <fmt/format.h>

#include "base/text.h"
#include "service/json_members.h"
#include "service/server_url.h"

namespace morv::service {

using nlohmann::ordered_json;

ProductState listed_product(const ProductId& id, ordered_json&& listed) {
  ProductState state{id, ordered_json::object(), nullptr};
  if (auto kiv = listed.find("kiv_data"); kiv != listed.end()) {
    state.kiv_data = std::move(*kiv);
    listed.erase(kiv);
  }
  listed.erase("id");
  state.members = std::move(listed);
  return state;
}

std::variant<ListingPage, PageRefusal> read_listing(PageReader& reader, std::string_view text,
                                                    const std::string& server_url) {
  const bool fast = reader.read(text);
  std::optional<ordered_json> parsed;
  if (!fast) {
    parsed = json_members(text, {"count", "next", "results"});
    if (!parsed) return PageRefusal{""};
  }
  const auto member = [&](const char* name) -> std::optional<ordered_json> {
    if (fast) return reader.member(name);
    auto found = parsed->find(name);
    return found == parsed->end() ? std::nullopt : std::optional<ordered_json>(*found);
  };
  std::optional<std::size_t> listed;
  if (fast) {
    listed = reader.list_size("results");
  } else if (auto results = parsed->find("results");
             results != parsed->end() && results->is_array()) {
    listed = results->size();
  }
  if (!listed) return PageRefusal{"without a list of \"results\""};
  ListingPage page;
  if (const auto count = member("count"); count && count->is_number_unsigned()) {
    page.count = count->get<std::uint64_t>();
  }
  if (const auto next = member("next")) {
    page.pages = true;
    if (next->is_string()) {
      const std::string& url = next->get_ref<const std::string&>();
      if (!same_origin_path(server_url, url)) {
        return PageRefusal{
            fmt::format("with a next page on another service ({}), which is not followed",
                        base::printable(url))};
      }
      page.next = url;
    } else if (!next->is_null()) {
      return PageRefusal{"with a \"next\" that is neither a URL nor null"};
    }
  }
  const auto take = [&page](ordered_json& result) {
    if (!result.is_object()) {
      ++page.unusable;
      return;
    }
    auto id = result.find("id");
    auto sku = result.find("sku");
    std::optional<ProductId> usable = id != result.end() ? usable_id(*id) : std::nullopt;
    if (!usable || sku == result.end() || !sku->is_string()) {
      ++page.unusable;
      return;
    }
    page.products.push_back(listed_product(*usable, std::move(result)));
  };
  page.products.reserve(*listed);
  if (fast) {
    reader.each_element("results", take);
  } else {
    for (ordered_json& result : (*parsed)["results"]) take(result);
  }
  return page;
}

}  // namespace morv::service
