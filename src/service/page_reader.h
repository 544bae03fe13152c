#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace morv::service {

class ElementView;

// The text of the first top-level "next" member of `body`, found by a quick look that reads no
// further than that member and checks nothing it skips; none when the look finds no such member
// before the object ends or stops making sense, when the member is no text, or when the key or
// the text holds an escape. Only a hint of what a full reading finds (a body may give "next"
// twice, or go wrong after it): hand-written because it answers in the time of the bytes before
// the member, where any parser reads the whole body first.
std::optional<std::string_view> first_next(std::string_view body);

// A listing page's body (300 KB for 1000 products) read through simdjson, which checks and
// indexes it in a fraction of nlohmann's time; the members are then built as nlohmann's parse
// builds them, and only when asked for, so a caller can act on one member before the others are
// built. nlohmann stays the authority on what a body means: what simdjson refuses is left to
// json_members. One reader serves a whole run and keeps its buffers from page to page.
class PageReader {
 public:
  PageReader();
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // Reads `body` and keeps what it found until the next read: true when simdjson reads it as one
  // JSON object, every part of it checked (nlohmann then reads it so too, and the members below
  // are what json_members gives). False when simdjson cannot say, for any body it refuses: some
  // such bodies are JSON to nlohmann (a leading byte-order mark, nesting deeper than 1024, an
  // integer beyond 64 bits), so json_members must judge it; also for a body that writes an
  // integer as "-0" (nlohmann holds it as a signed integer, which simdjson does not tell apart).
  bool read(std::string_view body);

  // After a true read: the root's member `name` (the last one when the name is given twice), as
  // nlohmann builds it (every number of the kind nlohmann makes of it; within it a name given
  // twice keeps its last value in the place of its first); nullopt when the root has none.
  std::optional<nlohmann::ordered_json> member(std::string_view name) const;
  // After a true read: how many elements the root's member `name` (the last of that name) holds
  // when it is a list (at most 2^24 - 1 is told); nullopt when it is none.
  std::optional<std::size_t> list_size(std::string_view name) const;
  // After a true read, when list_size(name) has one: each element of that list handed to `take`
  // in order, as member() would build it; `take` may keep it (moved from).
  void each_element(std::string_view name,
                    const std::function<void(nlohmann::ordered_json& element)>& take) const;
  // The same elements as views of the body as read, nothing built (service/element_view.h), each
  // valid for the call only: for a caller that needs them but once.
  void each_element_view(std::string_view name,
                         const std::function<void(const ElementView& element)>& see) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morv::service
