#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace morv::service {

class JsonView;

// Told the members of an object, one at a time; the value it is given lives only for the call.
class MemberVisitor {
 public:
  virtual void member(std::string_view name, const JsonView& value) = 0;

 protected:
  ~MemberVisitor() = default;
};

// A JSON value looked at where it lies, without a document built for it (a page's product read
// by simdjson), or a view of a nlohmann document: the same questions answered the same way
// either way, so that one set of rules serves both. Valid as long as what it looks at.
class JsonView {
 public:
  // The kinds as nlohmann's parse makes them: an integer without a sign is `unsigned_integer`,
  // one with a sign `integer`, a number with a fraction or an exponent `fraction`; `other` is
  // no JSON text's (nlohmann's discarded value).
  enum class Kind { null, boolean, integer, unsigned_integer, fraction, text, object, list, other };

  virtual Kind kind() const = 0;
  // The value, asked only of a value of the kind the name says (of another, nothing is promised:
  // a nlohmann view throws).
  virtual bool boolean() const = 0;
  virtual std::int64_t integer() const = 0;
  virtual std::uint64_t unsigned_integer() const = 0;
  virtual double fraction() const = 0;
  virtual std::string_view text() const = 0;
  // An object's members handed to `visit` as nlohmann builds the object: in the order first
  // met, a name given twice once, in its first place, with its last value.
  virtual void each_member(MemberVisitor& visit) const = 0;
  // The value as json_text(const nlohmann::ordered_json&) writes it.
  virtual std::string json_text() const = 0;

  bool is_number() const {
    const Kind k = kind();
    return k == Kind::integer || k == Kind::unsigned_integer || k == Kind::fraction;
  }

 protected:
  ~JsonView() = default;
};

// A value's JSON text on one line, as nlohmann's dump() writes it without indenting, non-ASCII
// kept as it is and invalid UTF-8 replaced.
std::string json_text(const nlohmann::ordered_json& value);

// A view of a nlohmann value.
class NlohmannView final : public JsonView {
 public:
  explicit NlohmannView(const nlohmann::ordered_json& value) : value_(value) {}

  Kind kind() const override;
  bool boolean() const override { return value_.get<bool>(); }
  std::int64_t integer() const override { return value_.get<std::int64_t>(); }
  std::uint64_t unsigned_integer() const override { return value_.get<std::uint64_t>(); }
  double fraction() const override { return value_.get<double>(); }
  std::string_view text() const override { return value_.get_ref<const std::string&>(); }
  void each_member(MemberVisitor& visit) const override;
  std::string json_text() const override { return service::json_text(value_); }

 private:
  const nlohmann::ordered_json& value_;
};

// `object`'s members handed to `visit(name, value)`, a callable, as JsonView::each_member says.
template <class Visit>
void each_member(const JsonView& object, Visit&& visit) {
  struct Visitor final : MemberVisitor {
    explicit Visitor(Visit& v) : v_(v) {}
    void member(std::string_view name, const JsonView& value) override { v_(name, value); }
    Visit& v_;
  };
  Visitor visitor(visit);
  object.each_member(visitor);
}

}  // namespace morv::service
