#include "service/json_members.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace morv::service {
namespace {

using nlohmann::ordered_json;

// nlohmann's SAX events over the body: the parser checks the grammar as it always does; this
// builds the root object's named members only (as its DOM builder would) and keeps a count of
// open containers for the rest. Returning false ends the parse: a root that is no object.
class MemberPicker {
 public:
  explicit MemberPicker(std::initializer_list<std::string_view> names) : names_(names) {}

  ordered_json take() { return std::move(root_); }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(ordered_json::number_integer_t v) { return value(v); }
  bool number_unsigned(ordered_json::number_unsigned_t v) { return value(v); }
  bool number_float(ordered_json::number_float_t v, const ordered_json::string_t&) {
    return value(v);
  }
  bool string(ordered_json::string_t& v) { return value(v); }
  bool binary(ordered_json::binary_t& v) { return value(ordered_json::binary(v)); }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(ordered_json::string_t& k) {
    if (!building_.empty()) {
      member_ = &(*building_.back())[k];
    } else if (depth_ == 1) {
      picked_ = std::find(names_.begin(), names_.end(), k) != names_.end();
      if (picked_) member_ = &root_[k];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const ordered_json::exception&) {
    return false;
  }

 private:
  // Where a value that starts now goes, or nullptr when it is dropped.
  ordered_json* slot() {
    if (!building_.empty()) {
      ordered_json& parent = *building_.back();
      if (parent.is_array()) {
        parent.push_back(nullptr);
        return &parent.back();
      }
      return member_;
    }
    return depth_ == 1 && picked_ ? member_ : nullptr;
  }

  template <typename T>
  bool value(T&& v) {
    if (depth_ == 0) return false;  // the root is no object
    if (ordered_json* to = slot()) *to = std::forward<T>(v);
    return true;
  }

  bool open(ordered_json container) {
    if (depth_ == 0) {
      if (!container.is_object()) return false;
      root_ = std::move(container);
    } else if (ordered_json* to = slot()) {
      *to = std::move(container);
      building_.push_back(to);
    }
    ++depth_;
    return true;
  }

  bool close() {
    // Only the containers being built were pushed, and they are the innermost open ones.
    if (!building_.empty()) building_.pop_back();
    --depth_;
    return true;
  }

  std::initializer_list<std::string_view> names_;
  ordered_json root_;
  std::size_t depth_ = 0;                // containers open
  std::vector<ordered_json*> building_;  // the picked containers open, innermost last
  bool picked_ = false;                  // the root member being read is kept
  ordered_json* member_ = nullptr;       // where the value after the last key goes
};

}  // namespace

std::optional<ordered_json> json_members(std::string_view body,
                                         std::initializer_list<std::string_view> names) {
  MemberPicker picker(names);
  if (!ordered_json::sax_parse(body, &picker)) return std::nullopt;
  return picker.take();
}

}  // namespace morv::service
