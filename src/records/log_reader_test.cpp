/*
 * Checks that a log is read to the same meaning whatever its layout, and that the set holding its
 * SKUs answers membership exactly. The first test sends a table of file contents through a
 * temporary file and the reader, then compares the outcome and, for a log, its other members, its
 * SKUs and where their text lies. An input that is not a log is compared by outcome alone. The
 * second test drives the set directly, in the order it needs: add, seal, then ask.
 */
#include "records/log_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "records/log_format.h"
#include "records/logged_skus.h"
#include "scratch.h"

namespace morv::records {
namespace {

using morv::testing::ScopedTempDir;
using morv::testing::write_file;
using nlohmann::ordered_json;

// The bytes go through a real file because read_log takes a descriptor. The directory object lives
// only for this call, so offsets left in `contents` are checked against the input string. `error`
// is dropped: an unreadable file still shows as LogRead::failed, which no case expects.
LogRead read_bytes(const std::string& bytes, LogContents& contents) {
  ScopedTempDir dir;
  const std::string path = dir.write("items.csv.log", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = 0;
  const LogRead read = read_log(fd, contents, error);
  ::close(fd);
  return read;
}

// The writer's own layout is read a block at a time, anything else through a JSON parse: the
// outcome, the SKUs, the other members and whether the file can be kept as it is are the same
// either way.
TEST(ReadLog, EveryLayoutGivesTheDocumentsMeaning) {
  // At 3,145,728 bytes its length also needs four LEB128 bytes in the set's arena, since three
  // reach only 2,097,151.
  const std::string long_sku(3 << 20, 'L');  // longer than a block of the reader
  struct Case {
    const char* what;
    std::string bytes;
    LogRead read;
    // In log order, because the expected entries text is built from them in sequence.
    std::vector<std::string> skus;  // the SKUs, decoded
    bool canonical;
    std::string skeleton;  // serialize_log of the document without its SKUs
  } cases[] = {
      {"fresh", R"({"posted_skus": []})", LogRead::log, {}, true, R"({"posted_skus": []})"},
      {"plain",
       R"({"posted_skus": ["A1", "B2"]})",
       LogRead::log,
       {"A1", "B2"},
       true,
       R"({"posted_skus": []})"},
      {"padded by a kill",
       R"({"posted_skus": ["A1"]})" + std::string(40, ' '),
       LogRead::log,
       {"A1"},
       true,
       R"({"posted_skus": []})"},
      {"escapes as the writer makes them",
       R"({"posted_skus": ["Gr\u00f6\u00dfe", "\ud83d\ude00", "q\"b\\t\tn\n\u0001\u007f", "/"]})",
       LogRead::log,
       {"Größe", "\xF0\x9F\x98\x80", "q\"b\\t\tn\n\x01\x7F", "/"},
       true,
       R"({"posted_skus": []})"},
      {"unfinished and its service",
       R"({"posted_skus": ["A1"], "note": 1, "unfinished": {"B2": null}, "server": "http://h"})",
       LogRead::log,
       {"A1"},
       true,
       R"({"posted_skus": [], "note": 1, "unfinished": {"B2": null}, "server": "http://h"})"},
      {"a SKU longer than a block",
       R"({"posted_skus": ["x", ")" + long_sku + R"("]})",
       LogRead::log,
       {"x", long_sku},
       true,
       R"({"posted_skus": []})"},
      {"escapes another writer makes",
       R"({"posted_skus": ["\u00F6", "\/", "\u0041", "é"]})",
       LogRead::log,
       {"ö", "/", "A", "é"},
       false,
       R"({"posted_skus": []})"},
      {"compact",
       R"({"posted_skus":["A1","B2"]})",
       LogRead::log,
       {"A1", "B2"},
       false,
       R"({"posted_skus": []})"},
      {"a member before",
       R"({"v": 2, "posted_skus": ["A1"]})",
       LogRead::log,
       {"A1"},
       true,
       R"({"v": 2, "posted_skus": []})"},
      {"a member before, padded by a kill",
       R"({"v": 2, "posted_skus": ["A1", "B2"]})" + std::string(3, ' '),
       LogRead::log,
       {"A1", "B2"},
       true,
       R"({"v": 2, "posted_skus": []})"},
      {"indented, as a pretty printer writes it",
       "{\n    \"posted_skus\": [\n        \"A1\",\n        \"B2\"\n    ],\n    \"note\": "
       "{\"k\": [1, 2.5, \"x\"]}\n}\n",
       LogRead::log,
       {"A1", "B2"},
       false,
       R"({"posted_skus": [], "note": {"k": [1, 2.5, "x"]}})"},
      {"an entry that is not a text",
       R"({"v": 2, "posted_skus": ["A1", 7]})",
       LogRead::other_shape,
       {},
       false,
       ""},
      {"an entry that is an array",
       R"({"posted_skus":["A1", ["B2"]]})",
       LogRead::other_shape,
       {},
       false,
       ""},
      {"too deep among the entries",
       R"({"posted_skus":[)" + std::string(300, '[') + std::string(300, ']') + "]}",
       LogRead::other_shape,
       {},
       false,
       ""},
      {"not JSON deep down",
       R"({"posted_skus":[)" + std::string(300, '[') + "}",
       LogRead::not_json,
       {},
       false,
       ""},
      {"posted_skus that is no array",
       R"({"v": 1, "posted_skus": "A1"})",
       LogRead::other_shape,
       {},
       false,
       ""},
      {"a line break at the end",
       "{\"posted_skus\": [\"A1\"]}\n",
       LogRead::log,
       {"A1"},
       false,
       R"({"posted_skus": []})"},
      {"a second posted_skus wins",
       R"({"posted_skus": ["A1"], "posted_skus": ["B2"]})",
       LogRead::log,
       {"B2"},
       false,
       R"({"posted_skus": []})"},
      {"another shape after the array",
       R"({"posted_skus": ["A1"], "unfinished": []})",
       LogRead::other_shape,
       {},
       false,
       ""},
      {"too deep after the array",
       R"({"posted_skus": ["A1"], "x": )" + std::string(300, '[') + std::string(300, ']') + "}",
       LogRead::other_shape,
       {},
       false,
       ""},
      {"server of another kind",
       R"({"posted_skus": [], "server": 1})",
       LogRead::other_shape,
       {},
       false,
       ""},
      {"cut short", R"({"posted_skus": ["A1", "B)", LogRead::not_json, {}, false, ""},
      {"not UTF-8 after the array",
       "{\"posted_skus\": [\"A1\"], \"n\": \"\xFF\"}",
       LogRead::not_json,
       {},
       false,
       ""},
      {"a lone surrogate", R"({"posted_skus": ["\udc00"]})", LogRead::not_json, {}, false, ""},
      {"empty", "", LogRead::empty, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogContents contents;
    // An ASSERT, since `contents` means nothing after a wrong outcome; it ends the whole test, so
    // later cases do not run.
    ASSERT_EQ(read_bytes(c.bytes, contents), c.read);
    if (c.read != LogRead::log) continue;
    // Comparing text rather than documents also pins the order of members, such as "v" staying
    // ahead of "posted_skus".
    EXPECT_EQ(serialize_log(contents.skeleton), c.skeleton);
    EXPECT_EQ(contents.posted_count, c.skus.size());
    // A failure prints the length, not the text, because one SKU is 3 MiB long.
    for (const auto& sku : c.skus) EXPECT_TRUE(contents.posted.contains(sku)) << sku.size();
    EXPECT_FALSE(contents.posted.contains("absent"));
    EXPECT_EQ(contents.canonical, c.canonical);
    // Where the entries' text is: in the file, or kept.
    std::string entries;
    // An empty `entries` marks the first SKU reliably, as even an empty SKU serializes to two
    // quotes.
    for (const auto& sku : c.skus) entries += (entries.empty() ? "" : ", ") + serialize_value(sku);
    // Canonical implies that the text is in the file. The reverse is not demanded.
    EXPECT_TRUE(contents.entries_in_file || !c.canonical);
    if (contents.entries_in_file) {
      // For the "plain" case the entries begin at 17, after `{"posted_skus": [`, and end at 27,
      // just before the `]`.
      EXPECT_EQ(
          c.bytes.substr(contents.entries_begin, contents.entries_end - contents.entries_begin),
          entries);
      // Padding counts: 23 bytes of log and 40 spaces give 63. ResumeLog compares this size with
      // the file's before keeping it as it is.
      EXPECT_EQ(contents.file_size, c.bytes.size());
      EXPECT_EQ(contents.entries_text(), entries);
    } else {
      EXPECT_EQ(contents.entries_text(), entries);
    }
  }
}

TEST(LoggedSkus, ExactMembership) {
  LoggedSkus skus;
  EXPECT_FALSE(skus.contains("A1")) << "nothing before it is sealed";
  const std::string long_sku(300, 'x');  // a length of two bytes
  // Six adds but five distinct SKUs. The near twins differ only in case or a trailing space, and
  // the empty one is stored as a lone length byte.
  for (const std::string& sku : {std::string("A1"), std::string(""), long_sku, std::string("A1"),
                                 std::string("a1"), std::string("A1 ")}) {
    skus.add(sku);
  }
  // Enough text to make the arena grow from 64 KiB to 1 MiB, possibly moving; the table is built
  // from offsets only afterwards.
  for (int i = 0; i < 100000; ++i) skus.add("SKU-" + std::to_string(i));
  // The table is sized by adds, repeats included: 100006 + 50003 + 1 = 150010 slots, so an empty
  // slot remains to end a search for an absent SKU.
  skus.seal();
  EXPECT_EQ(skus.size(), 5u + 100000u) << "a repeat counts once";
  for (const std::string& sku :
       {std::string("A1"), std::string(""), long_sku, std::string("a1"), std::string("A1 "),
        std::string("SKU-0"), std::string("SKU-99999")}) {
    EXPECT_TRUE(skus.contains(sku)) << sku;
  }
  // Prefixes, a text one byte short and the number just past the last one added.
  for (const std::string& sku :
       {std::string("A"), std::string(299, 'x'), std::string("SKU-100000"), std::string("SKU-")}) {
    EXPECT_FALSE(skus.contains(sku)) << sku;
  }
  // Compact: about 10 bytes of text and 7.5 of table a SKU here, the arena grown by doubling.
  EXPECT_LT(skus.memory_bytes(), 2u * 100006u * 10u + 100006u * 8u);
  // Slots hold arena offsets, not pointers, so they stay valid in the new owner. The source is
  // left with null pointers, so its destructor does not unmap the same pages again.
  LoggedSkus moved = std::move(skus);
  EXPECT_TRUE(moved.contains("SKU-5"));
}

}  // namespace
}  // namespace morv::records
