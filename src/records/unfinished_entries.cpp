/*
 * Pairs a list, which holds the entries in order, with a hash index of iterators into it, and
 * changes both together. An entry's text is rendered when its id is set, so append_text only joins
 * pieces, while object builds from the ids. List nodes never move, so the index's views and
 * iterators last until their own entry is erased.
 */
#include "records/unfinished_entries.h"

#include <utility>

#include "records/log_format.h"

namespace morv::records {

using nlohmann::ordered_json;

namespace {

std::string entry_text(const std::string& sku, const ordered_json& id) {
  return serialize_value(sku) + ": " + serialize_value(id);
}

}  // namespace

UnfinishedEntries::UnfinishedEntries(const ordered_json& unfinished) {
  for (auto it = unfinished.begin(); it != unfinished.end(); ++it) set(it.key(), it.value());
}

void UnfinishedEntries::set(std::string_view sku, ordered_json id) {
  auto found = index_.find(sku);
  if (found != index_.end()) {
    Entry& entry = *found->second;
    // The text is made before the move below empties id.
    entry.text = entry_text(entry.sku, id);
    entry.id = std::move(id);
    return;
  }
  Entry entry{std::string(sku), std::move(id), {}};
  entry.text = entry_text(entry.sku, entry.id);
  entries_.push_back(std::move(entry));
  auto last = std::prev(entries_.end());
  // The key views the stored entry's sku, not the argument, whose characters may not outlive the
  // call.
  index_.emplace(last->sku, last);
}

bool UnfinishedEntries::erase(std::string_view sku) {
  auto found = index_.find(sku);
  if (found == index_.end()) return false;
  auto entry = found->second;
  // The index goes first: its key views the sku that erasing the entry frees.
  index_.erase(found);
  entries_.erase(entry);
  return true;
}

const ordered_json* UnfinishedEntries::find(std::string_view sku) const {
  auto found = index_.find(sku);
  return found == index_.end() ? nullptr : &found->second->id;
}

void UnfinishedEntries::append_text(std::string& out) const {
  out += '{';
  bool first = true;
  for (const Entry& entry : entries_) {
    if (!first) out += ", ";
    out += entry.text;
    first = false;
  }
  out += '}';
}

ordered_json UnfinishedEntries::object() const {
  ordered_json object = ordered_json::object();
  for (const Entry& entry : entries_) object[entry.sku] = entry.id;
  return object;
}

}  // namespace morv::records
