#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morv::base {

// A password or token: the one place that decides how much of it may ever be shown and how it
// is hidden in text that came back from a service.
class Secret {
 public:
  explicit Secret(std::string value);

  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  // At most half of it, and never more than 10 characters, followed by "...": enough to tell
  // two tokens apart, too little to use ("demo-token-0123456789" gives "demo-token...").
  std::string hint() const;

  // Whether it is long enough (4 characters or more) to be hidden by replacing what matches
  // it; a shorter one would turn every matching letter of a message into "***" and so give
  // itself away: text that may hold it must not be shown at all.
  bool maskable() const;

  // Replaces with "***" every place in `text` that spells the secret: as it is, JSON-escaped
  // (\" \\ \/ \n \r \t \b \f and \uXXXX in either case, surrogate pairs included) or
  // percent-encoded (%XX in either case, "+" for a space), in any mix. Does nothing when the
  // secret is not maskable.
  void mask(std::string& text) const;

 private:
  std::string value_;
  std::vector<char32_t> code_points_;  // what is matched; a byte that is not UTF-8 stands alone
};

// Every secret of a run: masks text with all of them, and says whether all can be masked.
class SecretList {
 public:
  void add(std::string value);  // an empty value is ignored
  bool all_maskable() const;
  void mask(std::string& text) const;
  std::size_t longest() const;  // in bytes; 0 when empty

 private:
  std::vector<Secret> secrets_;
};

}  // namespace morv::base
