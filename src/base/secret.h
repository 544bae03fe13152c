#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/echo_readings.h"

namespace morv::base {

// What an answer is replaced with when it cannot be shown safely.
inline constexpr const char* LEFT_OUT_SHORT_SECRET =
    "(the answer is left out: it could give away a password or token shorter than 4 "
    "characters)";
inline constexpr const char* LEFT_OUT_PART_OF_SECRET =
    "(the answer is left out: it could give away a password or token, or a part of one)";

// A password or token: the one place that decides how much of it may ever be shown and how it
// is hidden in text that came back from a service.
//
// A service may echo it in another form: JSON-escaped (once or more), percent-encoded, with
// HTML character references, in base64, hex-encoded, in other letter case, or cut short. Text is
// searched in every one of its echo_readings(), with letter case ignored (Unicode simple case
// folding) and "+" taken for a space.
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

  // Whether it is long enough (12 characters or more) that a part of it, 8 characters in a
  // row, already gives too much away: such a part cannot be told from chance and masked, so
  // text holding one is not shown at all.
  bool guarded_in_parts() const;

  // Replaces with "***" every place in `text` that spells the whole secret in any of the
  // forms above (in base64 and hex: the characters that carry its bytes). Does nothing when the
  // secret is not maskable.
  void mask(std::string& text) const;

  // The byte ranges [begin, end) of `text`, read as `readings`, that spell the whole secret.
  void find(const std::vector<Reading>& readings,
            std::vector<std::pair<std::size_t, std::size_t>>& ranges) const;

  // Whether `readings` hold 8 of its characters in a row; always false for a secret that is
  // not guarded_in_parts().
  bool partly_in(const std::vector<Reading>& readings) const;

 private:
  std::string value_;
  std::vector<char32_t> code_points_;  // as matched: case-folded, a space for "+"
  // Its escaped spellings (JSON and percent-encoded), also searched as they stand: an escape
  // just before the secret can swallow its first character when the text is unescaped
  // ("\t" before a secret that begins with "t"), and then only the spelling shows it.
  std::vector<std::u32string> spellings_;
};

// Every secret of a run: masks text with all of them, and decides whether an answer can be
// shown.
class SecretList {
 public:
  void add(std::string value);  // an empty value is ignored
  bool all_maskable() const;
  std::size_t longest() const;  // in bytes; 0 when empty

  // Masks every secret in `text` (Secret::mask). For text of our own, where only a whole
  // secret is hidden: a message may show a hint() on purpose, and its words may share 8
  // characters with a password ("password" itself).
  void mask(std::string& text) const;

  // An answer from a service as it may be shown: LEFT_OUT_SHORT_SECRET when a secret is not
  // maskable; LEFT_OUT_PART_OF_SECRET when `body` holds a part of a guarded secret (the whole
  // secret included); else `body` with every secret masked.
  std::string shown(std::string_view body) const;

 private:
  std::vector<Secret> secrets_;
};

}  // namespace morv::base
