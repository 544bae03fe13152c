// Writes a deterministic product CSV file for the benchmarks: the same arguments give the same
// bytes on every machine. About 150 bytes per row, with quoted values (delimiters, doubled
// quotes, line breaks inside), non-ASCII text, an image column and extra-content columns.
//
// Usage: csv_gen OUTPUT.csv [ROWS=1000000] [narrow]
//   narrow: about 40 bytes a row instead (SKU, a two-word name, a word, a price): the most rows for
//   the bytes, where what a store keeps per row weighs most.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// xorshift64*: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ULL;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

const char* const WORDS[] = {"oak",     "chair", "table", "lamp",  "steel", "walnut", "linen",
                             "desk",    "shelf", "brass", "stool", "sofa",  "rug",    "mirror",
                             "cabinet", "bench", "Größe", "éclat", "стул",  "frame",  "glass"};
constexpr std::size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

void words(std::string& out, Random& random, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += WORDS[random.below(WORD_COUNT)];
  }
}

// A row of the usual file: quoted values, some with delimiters, doubled quotes or a line
// break inside, an image column and three extra-content columns.
void wide_row(std::string& out, Random& random, std::size_t row) {
  out += "SKU-";
  out += std::to_string(1000000 + row);
  out += ',';
  std::size_t style = random.below(10);
  // name: sometimes quoted with a delimiter inside
  if (style < 3) {
    out += '"';
    words(out, random, 2);
    out += ", ";
    words(out, random, 1);
    out += '"';
  } else {
    words(out, random, 3);
  }
  out += ',';
  // description: quoted, sometimes with doubled quotes or a line break
  out += '"';
  words(out, random, 4 + random.below(4));
  if (style == 4) out += " 9\"\" x 12\"\"";
  if (style == 7) {
    out += "\n";
    words(out, random, 3);
  }
  out += '"';
  out += ',';
  out += std::to_string(static_cast<double>(random.below(100000)) / 100.0).substr(0, 6);
  out += ",img/";
  out += std::to_string(row);
  out += ".png,";
  words(out, random, 1);
  out += ",https://example.test/en/";
  out += std::to_string(row);
  out += ",https://example.test/fr/";
  out += std::to_string(row);
  out += '\n';
}

// A narrow row: SKU, a two-word name, a word, a price.
void narrow_row(std::string& out, Random& random, std::size_t row) {
  out += "SKU-";
  out += std::to_string(1000000 + row);
  out += ',';
  words(out, random, 2);
  out += ',';
  words(out, random, 1);
  out += ',';
  out += std::to_string(static_cast<double>(random.below(100000)) / 100.0).substr(0, 5);
  out += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || (argc == 4 && std::string(argv[3]) != "narrow")) {
    std::cerr << "usage: csv_gen OUTPUT.csv [ROWS] [narrow]\n";
    return 2;
  }
  const std::size_t rows = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const bool narrow = argc == 4;
  std::ofstream file(argv[1], std::ios::binary);
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  Random random(0x6d6f7276);
  std::string out;
  out.reserve(1 << 20);
  out += narrow ? "sku,name,description,price\n"
                : "sku,name,Description,price,image,kiv:custom,kiv:link:en,kiv:link:fr\n";
  for (std::size_t row = 0; row < rows; ++row) {
    if (narrow) {
      narrow_row(out, random, row);
    } else {
      wide_row(out, random, row);
    }
    if (out.size() >= (1 << 20) - 1024) {
      file << out;
      out.clear();
    }
  }
  file << out;
  return file.good() ? 0 : 1;
}
