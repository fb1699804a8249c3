/*
 * Tests loading notes when a map of stored hashes decides which ones changed, and embedding them
 * during the load. Markdown strings are parsed into notes and passed to load_notes with a session
 * on an in-memory store; the report, the error text and the session's pending writes are then
 * checked. Two fakes stand in for the collaborators: one embedder that records its input and can
 * misbehave on request, and one stored graph that fails a chosen scan. Where a test loads twice,
 * it commits in between, so the later load meets stored data.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markdown/load/load_vault.h"
#include "markdown/load/sync.h"
#include "markdown/load/tests/vault_fixture.h"
#include "markdown/parse/slug.h"

namespace velkor::markdown::load {
namespace {

using core::PropertyValue;
using parse::note_id;
using parse::ParsedNote;

// Answers every text with one vector [length of the text, position], or with a set number of
// vectors, or with an error.
class FakeEmbedder final : public Embedder {
 public:
  explicit FakeEmbedder(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::expected<std::vector<std::vector<float>>, LoadError> embed(const std::vector<std::string>& texts) override {
    // Recorded before the failure check, so a call that ends in an error is still counted.
    seen.push_back(texts);
    if (fail) return std::unexpected(LoadError("embedding service unavailable"));
    std::vector<std::vector<float>> out;
    const size_t n = answer_count ? *answer_count : texts.size();
    // The count may exceed the texts: with two texts and answer_count 3, the last vector is [0,
    // 2], and the size test keeps texts[2] from being read.
    for (size_t i = 0; i < n; ++i)
      out.push_back({static_cast<float>(i < texts.size() ? texts[i].size() : 0), static_cast<float>(i)});
    return out;
  }

  // One entry per embed call, holding that call's whole batch, so its size tells how many calls
  // were made.
  std::vector<std::vector<std::string>> seen;
  std::optional<size_t> answer_count;
  bool fail = false;

 private:
  std::string id_;
};

// A stored graph whose chosen scan fails.
class FailingGraph final : public StoredGraph {
 public:
  // The string is compared for equality with both node labels and edge types, so one value picks
  // the scan to fail; every other scan succeeds with no rows.
  explicit FailingGraph(std::string failing) : failing_(std::move(failing)) {}
  std::expected<std::vector<StoredNode>, storage::StorageError> scan_label(
      std::string_view label, const std::optional<std::vector<std::string>>&) override {
    if (label == failing_) return std::unexpected(storage::StorageError::precondition("disk on fire"));
    return std::vector<StoredNode>{};
  }
  std::expected<std::vector<StoredEdge>, storage::StorageError> scan_edge_type(std::string_view type) override {
    if (type == failing_) return std::unexpected(storage::StorageError::precondition("disk on fire"));
    return std::vector<StoredEdge>{};
  }

 private:
  std::string failing_;
};

// Keeps the order of the input, which lets tests pair notes[i] with the i-th file.
std::vector<ParsedNote> notes_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ParsedNote> out;
  for (const auto& [path, text] : files) out.push_back(parse::parse_note(path, text));
  return out;
}

// Dereferences both lookups unchecked, so the note must carry a string content_hash; a note whose
// hash was erased must not be passed here.
std::string hash_of(const ParsedNote& n) { return *n.properties.find("content_hash")->get_if<std::string>(); }

TEST(ChangedNotes, SkipsOnlyAnEqualStoredHash) {
  const auto notes = notes_of({{"a.md", "a"}, {"b.md", "b"}, {"c.md", "c"}, {"d.md", "d"}, {"e.md", "e"}});
  ParsedNote no_hash = parse::parse_note("f.md", "f");
  no_hash.properties.erase("content_hash");
  auto all = notes;
  all.push_back(no_hash);
  const ExistingNotes existing{
      {"a", hash_of(notes[0])},  // unchanged: skipped
      {"b", "0000"},             // changed
      {"c", std::nullopt},       // stored without a hash
      {"f", hash_of(notes[0])},  // the note has no hash
  };  // d and e: not stored
  std::vector<std::string> got;
  ChangedNotes changed(all, &existing);
  // next() hands out notes in input order and ends with null; of the six notes only "a" is left
  // out.
  for (const ParsedNote* n; (n = changed.next()) != nullptr;) got.push_back(n->key);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "d", "e", "f"}));

  // A null map means nothing is known about stored notes, so all six are returned, "a" included.
  ChangedNotes every(all, nullptr);
  size_t count = 0;
  while (every.next()) ++count;
  EXPECT_EQ(count, all.size());
}

TEST(Sync, UnchangedNoteKeepsItsEdgesAndIsNotPruned) {
  auto s = testing::open_session();
  const auto v1 = notes_of({{"a.md", "[[b]] #t"}, {"b.md", "old"}});
  ASSERT_TRUE(load_notes(v1, s, {}).has_value());
  ASSERT_TRUE(s.commit().has_value());

  const auto v2 = notes_of({{"a.md", "[[b]] #t"}, {"b.md", "new"}});
  // The hashes come from the first version: "a" has the same text in both and matches, while "b"
  // went from "old" to "new" and differs.
  const ExistingNotes existing{{"a", hash_of(v1[0])}, {"b", hash_of(v1[1])}};
  auto r = load_notes(v2, s, {}, &existing);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->notes_loaded, 1u);
  // The link and the tag belong to the skipped note "a", yet they still count, because resolution
  // covers all notes passed in and not just the changed ones.
  EXPECT_EQ(r->links_resolved, 1u);
  EXPECT_EQ(r->tag_links, 1u);
  EXPECT_EQ(r->notes_pruned + r->links_pruned + r->tags_pruned + r->tag_links_pruned, 0u);
}

TEST(Embeddings, StoredWithTheModelAndCheckedOnSync) {
  auto s = testing::open_session();
  auto m1 = std::make_shared<FakeEmbedder>("m1");
  VaultLoadOptions o;
  o.embedder = m1;
  const auto notes = notes_of({{"a.md", "body"}, {"dir/Empty.md", ""}});
  // An empty map is not the same as no map: its address turns on the check of the stored model,
  // while every note still counts as not stored.
  const ExistingNotes none;
  ASSERT_TRUE(load_notes(notes, s, o, &none).has_value());
  ASSERT_EQ(m1->seen.size(), 1u);  // one call for every note
  // The embedded text is the file's base name, a newline and the body; an empty body leaves the
  // name alone, without its directory or a newline.
  EXPECT_EQ(m1->seen[0], (std::vector<std::string>{"a\nbody", "Empty"}));
  ASSERT_TRUE(s.commit().has_value());
  auto stored = committed_graph(s)->scan_label("Note", std::nullopt);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& n : *stored) {
    EXPECT_EQ(*n.properties.find("embedding_model"), PropertyValue("m1"));
    EXPECT_NE(n.properties.find("embedding")->get_if<std::vector<float>>(), nullptr);
  }

  // The same model passes; another one is refused before anything is staged.
  ASSERT_TRUE(load_notes(notes, s, o, &none).has_value());
  // Clears the writes staged by the passing load, so the zero pending count below speaks for the
  // refused load alone.
  ASSERT_TRUE(s.commit().has_value());
  o.embedder = std::make_shared<FakeEmbedder>("m2");
  auto r = load_notes(notes, s, o, &none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "this namespace was embedded with `m1`, but the current embedder is `m2`. Switching embedders requires a "
            "full re-embed: re-run the load with --prune (a prune-load), not a sync.");
  EXPECT_TRUE(s.pending_count() == 0u);
  // Without an existing-note map there is no check.
  EXPECT_TRUE(load_notes(notes, s, o).has_value());
}

TEST(Embeddings, WrongVectorCountAndEmbedderErrorsFailTheLoad) {
  const auto notes = notes_of({{"a.md", "x"}, {"b.md", "y"}});
  // One vector too few and one too many for the two notes: any count other than the number of
  // notes must fail.
  for (size_t answer : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(answer);
    auto s = testing::open_session();
    auto e = std::make_shared<FakeEmbedder>("m");
    e->answer_count = answer;
    VaultLoadOptions o;
    o.embedder = e;
    auto r = load_notes(notes, s, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), fmt::format("embedder returned {} vectors for 2 notes", answer));
    EXPECT_TRUE(s.pending_count() == 0u);
  }
  auto s = testing::open_session();
  auto e = std::make_shared<FakeEmbedder>("m");
  e->fail = true;
  VaultLoadOptions o;
  o.embedder = e;
  auto r = load_notes(notes, s, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "embedding service unavailable");
}

TEST(Sync, ScanFailuresNameTheScan) {
  // "Note" appears twice because an embedder adds an earlier scan of that label for the stored
  // model id; without one, the same failure surfaces in the node scan.
  const struct {
    std::string failing, want;
    bool with_embedder;
  } cases[] = {
      {"Note", "scan Note embedder id: precondition failed: disk on fire", true},
      {"Note", "scan Note nodes: precondition failed: disk on fire", false},
      {"LINKS_TO", "scan LINKS_TO edges: precondition failed: disk on fire", false},
      {"EMBEDS", "scan EMBEDS edges: precondition failed: disk on fire", false},
      {"Tag", "scan Tag nodes: precondition failed: disk on fire", false},
      {"TAGGED", "scan TAGGED edges: precondition failed: disk on fire", false},
      {"SUBTAG_OF", "scan SUBTAG_OF edges: precondition failed: disk on fire", false},
  };
  const auto notes = notes_of({{"a.md", "[[b]] #t"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = testing::open_session();
    FailingGraph graph(c.failing);
    VaultLoadOptions o;
    if (c.with_embedder) o.embedder = std::make_shared<FakeEmbedder>("m");
    const ExistingNotes none;
    auto r = load_notes(notes, s, o, &none, &graph);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    // Whichever scan fails, the load must end with nothing staged.
    EXPECT_TRUE(s.pending_count() == 0u);
  }
}

}  // namespace
}  // namespace velkor::markdown::load
