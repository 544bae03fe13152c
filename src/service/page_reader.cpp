#include "service/page_reader.h"

#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>

#include "service/element_view.h"

namespace morv::service {
namespace {

using nlohmann::ordered_json;
using simdjson::dom::element;

// Whether `body` writes the integer -0 anywhere: "-0" followed by the end, whitespace, a comma
// or a closing bracket (inside a text too, which costs only the slower reading).
bool has_minus_zero(std::string_view body) {
  for (std::size_t at = body.find("-0"); at != std::string_view::npos;
       at = body.find("-0", at + 1)) {
    if (at + 2 == body.size()) return true;
    switch (body[at + 2]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ']':
      case '}':
        return true;
      default:
        break;
    }
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the text that opens at `at` (a quote) ends: past its closing quote; npos when it does not
// end. `escaped` tells whether it holds a backslash.
std::size_t text_end(std::string_view body, std::size_t at, bool& escaped) {
  escaped = false;
  for (std::size_t i = at + 1; i < body.size(); ++i) {
    if (body[i] == '\\') {
      escaped = true;
      ++i;
    } else if (body[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where the value that starts at `at` ends, counted only by its quotes and brackets; npos when it
// does not end.
std::size_t value_end(std::string_view body, std::size_t at) {
  std::size_t depth = 0;
  bool escaped = false;
  for (std::size_t i = at; i < body.size();) {
    const char c = body[i];
    if (c == '"') {
      i = text_end(body, i, escaped);
      if (i == std::string_view::npos) return i;
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // a scalar ends at its container's end
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? body.size() : std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> first_next(std::string_view body) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < body.size() && is_space(body[at])) ++at;
  };
  skip_space();
  if (at == body.size() || body[at] != '{') return std::nullopt;
  ++at;
  for (;;) {
    skip_space();
    if (at == body.size() || body[at] != '"') return std::nullopt;
    bool escaped = false;
    const std::size_t key_end = text_end(body, at, escaped);
    if (key_end == std::string_view::npos) return std::nullopt;
    const bool next = !escaped && body.substr(at, key_end - at) == "\"next\"";
    at = key_end;
    skip_space();
    if (at == body.size() || body[at] != ':') return std::nullopt;
    ++at;
    skip_space();
    if (next) {
      if (at == body.size() || body[at] != '"') return std::nullopt;
      const std::size_t end = text_end(body, at, escaped);
      if (end == std::string_view::npos || escaped) return std::nullopt;
      return body.substr(at + 1, end - at - 2);
    }
    at = value_end(body, at);
    if (at == std::string_view::npos) return std::nullopt;
    skip_space();
    if (at == body.size() || body[at] != ',') return std::nullopt;
    ++at;
  }
}

struct PageReader::Impl {
  simdjson::dom::parser parser;
  simdjson::dom::object root;  // of the last true read

  // The root's last member named `name`.
  std::optional<element> find(std::string_view name) const {
    std::optional<element> found;
    for (const simdjson::dom::key_value_pair member : root) {
      if (member.key == name) found = member.value;
    }
    return found;
  }
};

PageReader::PageReader() : impl_(std::make_unique<Impl>()) {}

PageReader::~PageReader() = default;

bool PageReader::read(std::string_view body) {
  if (has_minus_zero(body)) return false;
  // The parser copies the body into a buffer of its own with the room after it that simdjson
  // reads ahead into, and checks the whole document (trailing bytes included) before it answers.
  element document;
  if (impl_->parser.parse(body.data(), body.size()).get(document) != simdjson::SUCCESS) {
    return false;
  }
  return document.get_object().get(impl_->root) == simdjson::SUCCESS;
}

std::optional<ordered_json> PageReader::member(std::string_view name) const {
  const std::optional<element> found = impl_->find(name);
  if (!found) return std::nullopt;
  ordered_json value;
  build_json(*found, value);
  return value;
}

std::optional<std::size_t> PageReader::list_size(std::string_view name) const {
  const std::optional<element> found = impl_->find(name);
  if (!found || !found->is_array()) return std::nullopt;
  return found->get_array().value_unsafe().size();
}

void PageReader::each_element(std::string_view name,
                              const std::function<void(ordered_json& element)>& take) const {
  const std::optional<element> found = impl_->find(name);
  if (!found || !found->is_array()) return;
  const simdjson::dom::array list = found->get_array().value_unsafe();
  ordered_json built;
  for (const element item : list) {
    build_json(item, built);
    take(built);
  }
}

void PageReader::each_element_view(std::string_view name,
                                   const std::function<void(const ElementView&)>& see) const {
  const std::optional<element> found = impl_->find(name);
  if (!found || !found->is_array()) return;
  const simdjson::dom::array list = found->get_array().value_unsafe();
  for (const element item : list) see(ElementView(item));
}

}  // namespace morv::service
