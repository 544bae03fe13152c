#include "base/echo_readings.h"

#include <cctype>
#include <string>

#include "base/utf8.h"

namespace morv::base {
namespace {

constexpr char32_t NOT_UTF8 = 0x110000;
// Text escaped over and over peels one layer a round; past this many the rest is left as it
// is, so a body of nested escapes costs a bounded number of passes.
constexpr int MAX_ROUNDS = 16;
// Fewer base64 characters cannot hold 8 bytes, the shortest part of a secret looked for.
constexpr std::size_t MIN_BASE64_RUN = 11;
// Fewer hex digits cannot hold 4 bytes, the shortest secret that is masked.
constexpr std::size_t MIN_HEX_RUN = 8;

// The character references a service's HTML escaping writes for characters of a password or a
// token: the ones of ASCII punctuation, and the no-break space.
struct Entity {
  std::u32string_view name;
  char32_t value;
};
constexpr Entity ENTITIES[] = {
    {U"amp", '&'},    {U"AMP", '&'},    {U"lt", '<'},       {U"LT", '<'},     {U"gt", '>'},
    {U"GT", '>'},     {U"quot", '"'},   {U"QUOT", '"'},     {U"apos", '\''},  {U"nbsp", 0xA0},
    {U"sol", '/'},    {U"bsol", '\\'},  {U"colon", ':'},    {U"semi", ';'},   {U"equals", '='},
    {U"plus", '+'},   {U"percnt", '%'}, {U"num", '#'},      {U"excl", '!'},   {U"quest", '?'},
    {U"lpar", '('},   {U"rpar", ')'},   {U"lsqb", '['},     {U"lbrack", '['}, {U"rsqb", ']'},
    {U"rbrack", ']'}, {U"lcub", '{'},   {U"lbrace", '{'},   {U"rcub", '}'},   {U"rbrace", '}'},
    {U"comma", ','},  {U"period", '.'}, {U"lowbar", '_'},   {U"grave", '`'},  {U"Hat", '^'},
    {U"verbar", '|'}, {U"vert", '|'},   {U"commat", '@'},   {U"dollar", '$'}, {U"ast", '*'},
    {U"midast", '*'}, {U"Tab", '\t'},   {U"NewLine", '\n'},
};
constexpr std::size_t MAX_ENTITY_NAME = 7;

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The value of `count` hex digits at r[at], or -1.
long hex_at(const Reading& r, std::size_t at, std::size_t count) {
  if (at + count > r.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int digit = hex_digit(r[at + k].value);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is(const Reading& r, std::size_t at, char32_t c) { return at < r.size() && r[at].value == c; }

// Characters from bytes (each with its origin): UTF-8 decoded, a byte that is not UTF-8 alone.
void append_bytes(const Reading& bytes, Reading& out) {
  std::string raw;
  for (const ReadCharacter& byte : bytes) raw += static_cast<char>(byte.value);
  std::size_t k = 0;
  for (const Utf8Step& step : Utf8Walk(raw)) {
    const std::size_t n = step.bytes.size();
    out.push_back({step.is_utf8() ? step.value : NOT_UTF8 + step.value, bytes[k].begin,
                   bytes[k + n - 1].end});
    k += n;
  }
}

Reading as_is(std::string_view text) {
  Reading r;
  r.reserve(text.size());
  std::size_t at = 0;
  for (const Utf8Step& step : Utf8Walk(text)) {
    const std::size_t next = at + step.bytes.size();
    r.push_back({step.is_utf8() ? step.value : NOT_UTF8 + step.value, at, next});
    at = next;
  }
  return r;
}

// A JSON escape at r[i] ("\"): its length in characters and value; 0 when there is none.
std::size_t json_escape(const Reading& r, std::size_t i, char32_t& value) {
  if (i + 1 >= r.size()) return 0;
  switch (r[i + 1].value) {
    case '"':
      value = '"';
      return 2;
    case '\\':
      value = '\\';
      return 2;
    case '/':
      value = '/';
      return 2;
    case 'b':
      value = '\b';
      return 2;
    case 'f':
      value = '\f';
      return 2;
    case 'n':
      value = '\n';
      return 2;
    case 'r':
      value = '\r';
      return 2;
    case 't':
      value = '\t';
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  const long unit = hex_at(r, i + 2, 4);
  if (unit < 0) return 0;
  if (unit >= 0xD800 && unit <= 0xDBFF && is(r, i + 6, '\\') && is(r, i + 7, 'u')) {
    const long low = hex_at(r, i + 8, 4);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      value = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
              (static_cast<char32_t>(low) - 0xDC00);
      return 12;
    }
  }
  value = static_cast<char32_t>(unit);  // a lone surrogate stays a number nothing matches
  return 6;
}

// An HTML character reference at r[i] ("&"): its length and value; 0 when there is none.
std::size_t html_reference(const Reading& r, std::size_t i, char32_t& value) {
  std::size_t k = i + 1;
  if (is(r, k, '#')) {
    ++k;
    const bool hex = is(r, k, 'x') || is(r, k, 'X');
    if (hex) ++k;
    const std::size_t digits_start = k;
    char32_t number = 0;
    while (k < r.size() && k - digits_start < 8) {
      const int digit =
          hex ? hex_digit(r[k].value)
              : (r[k].value >= '0' && r[k].value <= '9' ? static_cast<int>(r[k].value - '0') : -1);
      if (digit < 0) break;
      number = number * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      ++k;
    }
    if (k == digits_start || !is(r, k, ';') || number > 0x10FFFF) return 0;
    value = number;
    return k + 1 - i;
  }
  std::u32string name;
  while (k < r.size() && name.size() < MAX_ENTITY_NAME && r[k].value < 0x80 &&
         std::isalpha(static_cast<int>(r[k].value))) {
    name += r[k++].value;
  }
  if (!is(r, k, ';')) return 0;
  for (const Entity& entity : ENTITIES) {
    if (entity.name == name) {
      value = entity.value;
      return k + 1 - i;
    }
  }
  return 0;
}

// One layer of escapes undone wherever one starts. False when there was none.
bool undo_one_layer(const Reading& in, Reading& out) {
  out.clear();
  bool changed = false;
  Reading bytes;  // a run of %XX, decoded together: they may spell one character
  auto end_bytes = [&] {
    if (!bytes.empty()) append_bytes(bytes, out);
    bytes.clear();
  };
  for (std::size_t i = 0; i < in.size();) {
    const char32_t c = in[i].value;
    if (c == '%') {
      const long byte = hex_at(in, i + 1, 2);
      if (byte >= 0) {
        bytes.push_back({static_cast<char32_t>(byte), in[i].begin, in[i + 2].end});
        i += 3;
        changed = true;
        continue;
      }
    }
    end_bytes();
    char32_t value = 0;
    const std::size_t length = c == '\\'  ? json_escape(in, i, value)
                               : c == '&' ? html_reference(in, i, value)
                                          : 0;
    if (length > 0) {
      out.push_back({value, in[i].begin, in[i + length - 1].end});
      i += length;
      changed = true;
    } else {
      out.push_back(in[i++]);
    }
  }
  end_bytes();
  return changed;
}

int base64_value(char32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The bytes of the base64 characters r[from, to), each with the origin of the two characters
// that carry it.
Reading base64_bytes(const Reading& r, std::size_t from, std::size_t to) {
  Reading bytes;
  unsigned bits = 0;
  int held = 0;              // bits held in `bits`
  std::size_t first = from;  // the character the next byte starts in
  for (std::size_t k = from; k < to; ++k) {
    if (held == 0) first = k;
    bits = (bits << 6) | static_cast<unsigned>(base64_value(r[k].value));
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back({static_cast<char32_t>((bits >> held) & 0xFF), r[first].begin, r[k].end});
      bits &= (1u << held) - 1;
      first = k;
    }
  }
  return bytes;
}

void add_base64_readings(const Reading& r, std::vector<Reading>& out) {
  for (std::size_t i = 0; i < r.size();) {
    if (base64_value(r[i].value) < 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < r.size() && base64_value(r[end].value) >= 0) ++end;
    if (end - i >= MIN_BASE64_RUN) {
      for (std::size_t align = 0; align < 4; ++align) {
        Reading decoded;
        append_bytes(base64_bytes(r, i + align, end), decoded);
        out.push_back(std::move(decoded));
      }
    }
    i = end;
  }
}

// The bytes each run of hex digits (either case) decodes to, read from both places a pair can
// start; a byte comes from its two digits.
void add_hex_readings(const Reading& r, std::vector<Reading>& out) {
  for (std::size_t i = 0; i < r.size();) {
    if (hex_digit(r[i].value) < 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < r.size() && hex_digit(r[end].value) >= 0) ++end;
    if (end - i >= MIN_HEX_RUN) {
      for (std::size_t align = 0; align < 2; ++align) {
        Reading bytes;
        for (std::size_t k = i + align; k + 1 < end; k += 2) {
          const auto byte = static_cast<char32_t>(hex_at(r, k, 2));
          bytes.push_back({byte, r[k].begin, r[k + 1].end});
        }
        Reading decoded;
        append_bytes(bytes, decoded);
        out.push_back(std::move(decoded));
      }
    }
    i = end;
  }
}

}  // namespace

std::vector<Reading> echo_readings(std::string_view text) {
  std::vector<Reading> readings;
  readings.push_back(as_is(text));
  Reading next;
  for (int round = 0; round < MAX_ROUNDS && undo_one_layer(readings.back(), next); ++round) {
    readings.push_back(next);
  }
  std::vector<Reading> decoded;
  for (const Reading& reading : readings) {
    add_base64_readings(reading, decoded);
    add_hex_readings(reading, decoded);
  }
  for (Reading& reading : decoded) readings.push_back(std::move(reading));
  return readings;
}

}  // namespace morv::base
