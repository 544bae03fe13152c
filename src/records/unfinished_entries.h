#pragma once

#include <cstddef>
#include <list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morv::records {

// The resume log's "unfinished" member while a run changes it, each entry's text kept as the
// log writes it ("SKU": null, "SKU": 7), so the text of the whole member is put together from
// pieces instead of serialised anew at every step. Entries keep the order of a JSON object of
// the library: a new SKU goes last, a changed one stays where it is.
class UnfinishedEntries {
 public:
  // From an "unfinished" object (texts, integers or nulls).
  explicit UnfinishedEntries(const nlohmann::ordered_json& unfinished);
  // The index holds views into the entries: never copied.
  UnfinishedEntries(const UnfinishedEntries&) = delete;
  UnfinishedEntries& operator=(const UnfinishedEntries&) = delete;

  // The entry of `sku` becomes `id` (null, a number or a text).
  void set(std::string_view sku, nlohmann::ordered_json id);
  // Removes the entry of `sku`; false when there is none.
  bool erase(std::string_view sku);
  // The entry of `sku`, or nullptr.
  const nlohmann::ordered_json* find(std::string_view sku) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // Appends the member's value as serialize_value writes it: {"A1": null, "B2": 7}.
  void append_text(std::string& out) const;
  // The member's value as a document.
  nlohmann::ordered_json object() const;

 private:
  struct Entry {
    std::string sku;
    nlohmann::ordered_json id;
    std::string text;
  };
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of Entry::sku
};

}  // namespace morv::records
