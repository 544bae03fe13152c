#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace morv::base {

// One character of text as read once escapes are undone, and where it came from: the bytes
// [begin, end) of the original text.
struct ReadCharacter {
  char32_t value;  // a code point; a byte that is not UTF-8 is 0x110000 plus its value
  std::size_t begin;
  std::size_t end;
};
using Reading = std::vector<ReadCharacter>;

// Every way of reading `text` that a service echoing something back may have made necessary:
// the text as it is; then with one more layer of escapes undone each time, as long as one
// changes something (JSON escapes \" \\ \/ \n ... and \uXXXX with surrogate pairs, percent-
// encoding %XX, and HTML character references &name; &#NN; &#xHH;, in any mix); and the bytes
// that each run of base64 (either alphabet) in any of those decodes to, read from each of the
// four places a group of four can start, and that each run of hex digits (8 or more, either case)
// decodes to, read from both places a pair can start. Searching them all finds text echoed in any
// of those forms, and each character tells which original bytes to hide.
std::vector<Reading> echo_readings(std::string_view text);

}  // namespace morv::base
