/*
 * Checks merging and undo decisions on journal lines and products built from JSON text, with no
 * service behind them. The decision tests pass their lines through merge_journal first, so both
 * stages are exercised together. A table pairs a journaled change with the product found now and
 * the step expected. Where that step restores or removes, it is applied to the product in memory
 * and decided again, which must find nothing left to do.
 */
#include "undo/undo_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::undo {
namespace {

using nlohmann::ordered_json;
using service::ProductId;
using service::ProductState;

// Parsing throws on malformed text, so a typo in a literal shows up as an exception and not as a
// puzzling mismatch.
ordered_json json(const char* text) { return ordered_json::parse(text); }

// The "null" defaults describe a line that wrote no extra content, which merge_journal recognises
// by a null kiv_after. `refused` is not set here and keeps the entry's own default.
records::JournalEntry line(const char* sku, const char* id, records::JournalAction action,
                           const char* before, const char* after, const char* kiv_before = "null",
                           const char* kiv_after = "null") {
  records::JournalEntry entry{sku, ProductId::number(id), action};
  entry.before = json(before);
  entry.after = json(after);
  entry.kiv_before = json(kiv_before);
  entry.kiv_after = json(kiv_after);
  return entry;
}

constexpr auto UPDATE = records::JournalAction::update;
constexpr auto CREATE = records::JournalAction::create;

// Lines of A and B are interleaved to show that merging goes by SKU and keeps first-seen order.
// A's price goes 10, 12, 15, so "10" and "15" remain. Its name first appears in A's second line,
// which supplies "a", and the last line supplies "c".
TEST(UndoPlan, MergeKeepsEarliestBeforeAndLatestAfter) {
  std::vector<records::JournalEntry> entries = {
      line("A", "1", UPDATE, R"({"price":"10"})", R"({"price":"12"})"),
      line("B", "2", CREATE, "{}", R"({"sku":"B","name":"n"})", "null", R"({"c":"1"})"),
      line("A", "1", UPDATE, R"({"price":"12","name":"a"})", R"({"price":"15","name":"b"})",
           R"({"c":"k0"})", R"({"c":"k1"})"),
      line("B", "3", UPDATE, R"({"name":"n"})", R"({"name":"m"})", R"({"c":"1"})", R"({"c":"2"})"),
      line("A", "1", UPDATE, R"({"name":"b"})", R"({"name":"c"})", R"({"c":"k1"})",
           R"({"c":"k2"})"),
  };
  std::vector<JournaledProduct> merged = merge_journal(entries);
  ASSERT_EQ(merged.size(), 2u);
  const JournaledProduct& a = merged[0];
  EXPECT_EQ(a.sku, "A");
  EXPECT_FALSE(a.created);
  EXPECT_EQ(a.before, json(R"({"price":"10","name":"a"})"));
  EXPECT_EQ(a.after, json(R"({"price":"15","name":"c"})"));
  EXPECT_TRUE(a.kiv_written);
  // A's first line wrote no document, so the second one supplies k0, although it is not the
  // earliest line of that SKU.
  EXPECT_EQ(a.kiv_before, json(R"({"c":"k0"})"));
  EXPECT_EQ(a.kiv_after, json(R"({"c":"k2"})"));
  const JournaledProduct& b = merged[1];
  EXPECT_EQ(b.sku, "B");
  EXPECT_TRUE(b.created);
  EXPECT_EQ(b.id, ProductId::number("3"));  // the latest line's
  // The create had no "before", so this name comes from the update after it. decide_undo does not
  // read it for a created product, which is removed and not restored.
  EXPECT_EQ(b.before, json(R"({"name":"n"})"));
  EXPECT_EQ(b.after, json(R"({"sku":"B","name":"m"})"));
  EXPECT_EQ(b.kiv_before, nullptr);  // the create's: there was none
  EXPECT_EQ(b.kiv_after, json(R"({"c":"2"})"));
}

// A product's state as the lookup gives it (members without "id" and "kiv_data").
ProductState state(const char* id, const char* members, const char* kiv = "null") {
  return ProductState{ProductId::number(id), json(members), json(kiv)};
}

// The product after the step went through, as the next lookup would show it.
std::optional<ProductState> applied(const UndoStep& step, std::optional<ProductState> product) {
  // The next lookup of a removed product finds none.
  if (step.action == UndoAction::remove) return std::nullopt;
  if (step.action != UndoAction::restore) return product;
  // decide_undo gives restore only when a product was found, so `product` has a value here.
  for (auto it = step.patch.begin(); it != step.patch.end(); ++it) {
    product->members[it.key()] = *it;
  }
  // The document replaces the current one whole; its fields are not merged.
  if (step.kiv_document) product->kiv_data = *step.kiv_document;
  return product;
}

// Each row pins one rule of decide_undo. The rows mix numbers and text, such as 15.0 now against
// "15" written, because the decision rests on values_equal and not on identical JSON.
TEST(UndoPlan, Decisions) {
  const auto restore = UndoAction::restore;
  const auto remove = UndoAction::remove;
  const auto done = UndoAction::already_undone;
  const auto conflict = UndoAction::conflict;
  // An update of price 10 → 15 and name a → b with the kiv document {c: k0} → {c: k1}.
  const auto updated = [] {
    // One line merges into one product, hence [0]. The lambda returns by value, so the product is
    // copied out before the temporary vector is destroyed.
    return merge_journal(
        {line("A", "1", UPDATE, R"({"price":"10","name":"a"})", R"({"price":"15","name":"b"})",
              R"({"c":"k0"})", R"({"c":"k1"})")})[0];
  };
  const auto created = [] {
    // `size` is written as null while the rows below show it as "". The two must compare equal for
    // the removal to go ahead.
    return merge_journal({line("A", "1", CREATE, "{}", R"({"sku":"A","name":"b","size":null})",
                               "null", R"({"c":"k1"})")})[0];
  };
  // One input with the step expected from it. `patch` is JSON text, "{}" when no member is to be
  // set back, as also for a conflict found after some members had matched.
  struct Case {
    const char* name;
    JournaledProduct journaled;
    std::optional<ProductState> product;
    UndoAction action;
    const char* patch;
    const char* kiv_document;  // nullptr: none sent
    bool as_empty;
    bool forget_sku;
    // The exact wording for a conflict, and empty for the other actions.
    const char* reason;
  } cases[] = {
      {"holds after: restored", updated(),
       state("1", R"({"sku":"A","name":"b","price":15.0})", R"({"c":"k1"})"), restore,
       R"({"price":"10","name":"a"})", R"({"c":"k0"})", false, false, ""},
      {"holds before: already undone", updated(),
       state("1", R"({"sku":"A","name":"a","price":10})", R"({"c":"k0"})"), done, "{}", nullptr,
       false, false, ""},
      {"a member changed since: conflict", updated(),
       state("1", R"({"sku":"A","name":"b","price":13})", R"({"c":"k1"})"), conflict, "{}", nullptr,
       false, false, R"(price is now 13, not "15")"},
      {"kiv changed since: conflict", updated(),
       state("1", R"({"sku":"A","name":"b","price":"15"})", R"({"c":"k9"})"), conflict, "{}",
       nullptr, false, false, "kiv_data has changed since"},
      {"deleted since: conflict", updated(), std::nullopt, conflict, "{}", nullptr, false, false,
       "the product was deleted since"},
      {"another product under the SKU: conflict", updated(),
       state("9", R"({"sku":"A","name":"b","price":15})", R"({"c":"k1"})"), conflict, "{}", nullptr,
       false, false, "the SKU now names product 9, not 1"},
      {"created and unchanged: removed", created(),
       state("1", R"({"sku":"A","name":"b","size":""})", R"({"c":"k1"})"), remove, "{}", nullptr,
       false, true, ""},
      {"created, then changed by somebody: conflict", created(),
       state("1", R"({"sku":"A","name":"x","size":""})", R"({"c":"k1"})"), conflict, "{}", nullptr,
       false, false, R"(name is now "x", not "b")"},
      {"created, gone: already undone", created(), std::nullopt, done, "{}", nullptr, false, true,
       ""},
      {"no kiv document before: restored as {}",
       merge_journal({line("A", "1", UPDATE, "{}", "{}", "null", R"({"c":"k1"})")})[0],
       state("1", R"({"sku":"A"})", R"({"c":"k1"})"), restore, "{}", "{}", true, false, ""},
      {"a member without a before was empty",
       merge_journal({line("A", "1", UPDATE, "{}", R"({"name":"b"})")})[0],
       state("1", R"({"sku":"A","name":"b"})"), restore, R"({"name":""})", nullptr, false, false,
       ""},
      {"members the lookup does not return are left out",
       merge_journal(
           {line("A", "1", UPDATE, R"({"name":"a","w":"1"})", R"({"name":"b","w":"2"})")})[0],
       state("1", R"({"sku":"A","name":"b"})"), restore, R"({"name":"a"})", nullptr, false, false,
       ""},
  };
  for (const auto& c : cases) {
    // The rows share their assertions, so the name tells which one failed.
    SCOPED_TRACE(c.name);
    UndoStep step = decide_undo(c.journaled, c.product);
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.patch, json(c.patch));
    // ASSERT and not EXPECT: the optional is dereferenced next, so a mismatch has to end the test
    // here.
    ASSERT_EQ(step.kiv_document.has_value(), c.kiv_document != nullptr);
    if (c.kiv_document) {
      EXPECT_EQ(*step.kiv_document, json(c.kiv_document));
    }
    EXPECT_EQ(step.kiv_restored_as_empty, c.as_empty);
    EXPECT_EQ(step.forget_sku, c.forget_sku);
    EXPECT_EQ(step.reason, c.reason);

    // Convergence: once a restore or removal went through, deciding again changes nothing.
    if (c.action == restore || c.action == remove) {
      // The journal record is unchanged; only the product has moved. In the first row price is now
      // "10" and name "a", each matching its "before", so the patch stays empty. The row restored
      // as {} needs {} to compare equal to a null kiv_before.
      UndoStep again = decide_undo(c.journaled, applied(step, c.product));
      EXPECT_EQ(again.action, done);
      EXPECT_EQ(again.patch, ordered_json::object());
      EXPECT_FALSE(again.kiv_document);
    }
  }
}

// Each of the three members takes a different path. `name` holds its "after" and is set back.
// `dims` is an object in the product, so it is listed and not restored. `price` is 10, which
// equals both "10" and "10.0", and counts as put back already.
TEST(UndoPlan, RestoreListsItsChangesAndWhatItCannotCompare) {
  JournaledProduct journaled =
      merge_journal({line("A", "1", UPDATE, R"({"name":"a","dims":"1x1","price":"10"})",
                          R"({"name":"b","dims":"2x2","price":"10.0"})")})[0];
  UndoStep step =
      decide_undo(journaled, state("1", R"({"sku":"A","price":10,"name":"b","dims":{"w":2}})"));
  EXPECT_EQ(step.action, UndoAction::restore);
  EXPECT_EQ(step.patch, json(R"({"name":"a"})"));
  // Ends the test on a wrong size, since the lines below index the first change.
  ASSERT_EQ(step.changes.size(), 1u);
  EXPECT_EQ(step.changes[0].member, "name");
  EXPECT_EQ(step.changes[0].old_value, "b");
  EXPECT_EQ(step.changes[0].new_value, "a");
  EXPECT_EQ(step.not_compared, std::vector<std::string>{"dims"});
}

// These words appear in the report, so changing one changes what its readers get.
TEST(UndoPlan, OutcomeNames) {
  EXPECT_STREQ(undo_outcome_name(UndoAction::restore), "restored");
  EXPECT_STREQ(undo_outcome_name(UndoAction::remove), "deleted");
  EXPECT_STREQ(undo_outcome_name(UndoAction::already_undone), "already-undone");
  EXPECT_STREQ(undo_outcome_name(UndoAction::conflict), "conflict");
}

}  // namespace
}  // namespace morv::undo
