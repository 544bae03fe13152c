#include "service/listing_reading.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "base/text.h"
#include "service/element_view.h"
#include "service/json_members.h"
#include "service/server_url.h"

namespace morv::service {
namespace {

using nlohmann::ordered_json;
using simdjson::dom::element;

// The id of a result the listing takes (an object with a usable "id" and a text "sku", the last
// of each name as nlohmann keeps it); none for one it counts as unusable.
std::optional<ProductId> listed_id(element result) {
  simdjson::dom::object object;
  if (result.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<element> id, sku;
  for (const simdjson::dom::key_value_pair member : object) {
    if (member.key == "id") {
      id = member.value;
    } else if (member.key == "sku") {
      sku = member.value;
    }
  }
  if (!id || !sku || !sku->is_string()) return std::nullopt;
  ordered_json value;
  build_json(*id, value);
  return usable_id(value);
}

}  // namespace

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
                                                    const std::string& server_url, bool build) {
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
  if (fast && !build) {
    page.unbuilt = true;
    return page;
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

std::size_t each_listed_product(const PageReader& reader,
                                const std::function<void(const ListedProduct&)>& see) {
  static const ordered_json none;
  std::size_t unusable = 0;
  reader.each_element_view("results", [&see, &unusable](const ElementView& result) {
    const std::optional<ProductId> id = listed_id(result.element());
    if (!id) {
      ++unusable;
      return;
    }
    const simdjson::dom::object object = result.element().get_object().value_unsafe();
    if (!distinct_names(object)) {
      // Which "kiv_data" counts, and where each member stands, are as the built product says.
      ordered_json built;
      build_json(result.element(), built);
      const ProductState state = listed_product(*id, std::move(built));
      const NlohmannView members(state.members);
      const NlohmannView kiv(state.kiv_data);
      see(ListedProduct{state.id, members, kiv});
      return;
    }
    std::optional<element> kiv_data;
    for (const simdjson::dom::key_value_pair member : object) {
      if (member.key == "kiv_data") kiv_data = member.value;
    }
    const ElementView members(result.element(), true);
    if (kiv_data) {
      const ElementView kiv(*kiv_data);
      see(ListedProduct{*id, members, kiv});
    } else {
      const NlohmannView kiv(none);
      see(ListedProduct{*id, members, kiv});
    }
  });
  return unusable;
}

}  // namespace morv::service
