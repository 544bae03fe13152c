/*
 * Builds a log's contents from the JSON parser's events. Scalars come together in value,
 * containers in open and close, and place puts what is kept where the parse stands, while texts in
 * the first level's "posted_skus" go straight into the set. depth_ counts the open containers, and
 * stack_ holds those being built.
 */
#include "records/log_events.h"

#include "records/log_format.h"

namespace morv::records {

using nlohmann::ordered_json;

bool LogEvents::null() { return value(nullptr); }
bool LogEvents::boolean(bool v) { return value(v); }
bool LogEvents::number_integer(number_integer_t v) { return value(v); }
bool LogEvents::number_unsigned(number_unsigned_t v) { return value(v); }
bool LogEvents::number_float(number_float_t v, const string_t&) { return value(v); }
bool LogEvents::binary(binary_t&) { return value(nullptr); }
bool LogEvents::start_object(std::size_t) { return open(ordered_json::object(), false); }
bool LogEvents::start_array(std::size_t) { return open(ordered_json::array(), pending_posted_); }
bool LogEvents::end_object() { return close(); }
bool LogEvents::end_array() { return close(); }
// False ends the parse; the other handlers return true even for content that is not kept.
bool LogEvents::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
  return false;
}

bool LogEvents::string(string_t& v) {
  if (skipping_ == 0 && in_posted()) {
    contents_.posted.add(v);
    ++contents_.posted_count;
    return true;
  }
  return value(std::move(v));
}

bool LogEvents::key(string_t& k) {
  pending_posted_ = false;
  if (skipping_ > 0) return true;
  if (stack_.size() == 1 && k == POSTED_SKUS) {
    pending_posted_ = true;
    // A later "posted_skus" replaces an earlier one's entries, as it replaces its value.
    if (seen_posted_) {
      contents_.posted = LoggedSkus();
      contents_.posted_count = 0;
      odd_entry_ = false;
    }
    seen_posted_ = true;
  }
  // A new key gets a null here, which place overwrites when the value comes.
  slot_ = &(*stack_.back())[k];
  return true;
}

ordered_json* LogEvents::place(ordered_json&& v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  ordered_json& parent = *stack_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(v));
    return &parent.back();
  }
  *slot_ = std::move(v);
  return slot_;
}

bool LogEvents::value(ordered_json&& v) {
  pending_posted_ = false;
  if (skipping_ > 0) return true;
  if (in_posted()) {
    odd_entry_ = true;
    return true;
  }
  place(std::move(v));
  return true;
}

bool LogEvents::open(ordered_json&& container, bool posted) {
  pending_posted_ = false;
  ++depth_;
  // In {"posted_skus": [["A"]]} the inner list opens at depth 3 inside posted depth 2: it is noted
  // as odd, and "A" is skipped.
  if (skipping_ > 0 || depth_ > MAX_LOG_NESTING || in_posted_at(depth_ - 1)) {
    if (depth_ > MAX_LOG_NESTING) too_deep_ = true;
    if (in_posted_at(depth_ - 1)) odd_entry_ = true;
    ++skipping_;
    return true;
  }
  // These pointers stay good because only the innermost open container grows.
  stack_.push_back(place(std::move(container)));
  if (posted) posted_depth_ = depth_;
  return true;
}

bool LogEvents::close() {
  // Compared before depth_ drops, while it still names the container being closed.
  if (depth_ == posted_depth_) posted_depth_ = 0;
  --depth_;
  if (skipping_ > 0) {
    --skipping_;
  } else {
    stack_.pop_back();
  }
  return true;
}

}  // namespace morv::records
