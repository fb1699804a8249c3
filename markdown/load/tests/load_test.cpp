/*
 * Runs whole vault loads against a graph session and checks the returned report, the number of
 * writes left staged, and the graph read back from the committed state. Vaults come from stored
 * fixtures or from scratch directories that a test edits between loads. Because a load leaves its
 * last writes staged and the read helpers see only committed data, a test has to commit before it
 * inspects nodes or edges. The first group covers plain loads, placeholders, batching and errors;
 * the second covers what a prune removes and what it must leave to others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "markdown/load/load_vault.h"
#include "markdown/load/stored_graph.h"
#include "markdown/load/tests/vault_fixture.h"
#include "markdown/load/vault_graph.h"
#include "markdown/parse/slug.h"
#include "platform/objstore/local/local_store.h"
#include "platform/objstore/testing/fault_store.h"

namespace velkor::markdown::load {
namespace {

using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;
using parse::note_id;
using testing::ScratchDir;
namespace fs = std::filesystem;

// On failure it records the error text and returns an all-zero report, so the test continues
// without dereferencing an error. It does not commit.
VaultLoadReport load_ok(storage::GraphStore& s, const std::string& root, const VaultLoadOptions& o = {}) {
  auto r = load_vault(s, root, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : VaultLoadReport{};
}

// `ASSERT_TRUE` needs a function returning void, and on failure it leaves only this helper: the
// calling test goes on.
void commit(storage::GraphStore& s) {
  auto r = s.commit();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// The committed graph, read back: node ids of a label and distinct edges of a type.
std::vector<StoredNode> nodes(storage::GraphStore& s, const std::string& label) {
  // Each call takes a new snapshot, so it sees the commits made so far and none of the staged
  // writes.
  auto r = committed_graph(s)->scan_label(label, std::nullopt);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<StoredNode>{};
}
std::vector<IdPair> edges(storage::GraphStore& s, const std::string& type) {
  auto r = committed_graph(s)->scan_edge_type(type);
  EXPECT_TRUE(r.has_value());
  std::vector<IdPair> out;
  if (r)
    for (const auto& e : *r) out.emplace_back(e.src, e.dst);
  return out;
}
// Takes note keys, not file names: A.md is "a" here. Tag edges need `tag_id` instead.
bool has_edge(storage::GraphStore& s, const std::string& type, const std::string& from, const std::string& to) {
  const auto all = edges(s, type);
  return std::find(all.begin(), all.end(), IdPair{note_id(from), note_id(to)}) != all.end();
}
// Sorted because the scan orders by id, not by name. It dereferences `name` unchecked, so each Tag
// node must have it as text.
std::vector<std::string> tag_names(storage::GraphStore& s) {
  std::vector<std::string> out;
  for (const auto& n : nodes(s, "Tag")) out.push_back(*n.properties.find("name")->get_if<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}
// The result points into `all`. Given a temporary vector, it is valid only until the end of that
// full expression.
const StoredNode* find_node(const std::vector<StoredNode>& all, const NodeId& id) {
  for (const auto& n : all)
    if (n.id == id) return &n;
  return nullptr;
}

// The graph fixture: keys and a collision, aliases (one claimed twice), dangling targets, tags
// with ancestors, code masking, typed front matter, CRLF and a byte-order mark.
VaultLoadReport graph_fixture_report() {
  // Counters not set here stay zero, and the comparison covers the whole struct, so an unexpected
  // prune, batch or placeholder fails as well.
  VaultLoadReport r;
  r.notes_loaded = 4;
  r.links_resolved = 8;
  r.links_dangling = 2;
  r.embeds_resolved = 1;
  r.embeds_dangling = 2;
  r.name_collisions = 1;
  r.aliases_registered = 3;
  r.tags_loaded = 7;
  r.tag_links = 5;
  r.subtag_edges = 4;
  return r;
}

TEST(LoadVault, GraphFixture) {
  auto s = testing::open_session();
  VaultLoadOptions o;
  // With no intermediate commits, all writes of the load are still staged and can be counted
  // below.
  o.commit_every = 0;
  EXPECT_EQ(load_ok(s, testing::fixture_vault("graph"), o), graph_fixture_report());
  // 4 notes + 8 links + 1 embed + 7 tags + 5 tag links + 4 sub-tag edges = 29. Writes to a
  // repeated key count each time.
  EXPECT_EQ(s.pending_count(), 29u);
  commit(s);

  const auto notes = nodes(s, "Note");
  ASSERT_EQ(notes.size(), 3u);
  // Two notes share the key alpha-beta: the later one in path order is the stored version.
  const StoredNode* ab = find_node(notes, note_id("alpha-beta"));
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(*ab->properties.find("path"), PropertyValue("sub/alpha-beta.md"));
  const StoredNode* gamma = find_node(notes, note_id("gamma"));
  ASSERT_NE(gamma, nullptr);
  const PropertyMap& g = gamma->properties;
  EXPECT_EQ(*g.find("n"), PropertyValue(int64_t{3}));
  EXPECT_EQ(*g.find("f"), PropertyValue(2.5));
  EXPECT_EQ(*g.find("flag"), PropertyValue(true));
  EXPECT_EQ(*g.find("when"), PropertyValue("2024-01-05"));
  EXPECT_EQ(*g.find("mixed"), PropertyValue(std::vector<PropertyValue>{int64_t{1}, "a"}));
  EXPECT_EQ(*g.find("map"), PropertyValue(PropertyMap{{"k", "v"}}));
  // 1e20 lies beyond the 64-bit integer range (about 9.2e18), so the value is kept as a
  // floating-point number.
  EXPECT_EQ(*g.find("big"), PropertyValue(1e20));
  EXPECT_EQ(*g.find("title"), PropertyValue("Gamma"));
  // The body is stored with its CRLF line ends unchanged.
  EXPECT_EQ(*g.find("body"), PropertyValue("See [[Shared]] and [[Nobody]].\r\n#work/project\r\n"));
  const StoredNode* delta = find_node(notes, note_id("delta"));
  ASSERT_NE(delta, nullptr);
  // The byte-order mark stays in the body, and the text after it yields no tag: not-a-tag is
  // missing from the names below.
  EXPECT_TRUE(delta->properties.find("body")->get_if<std::string>()->starts_with("\xEF\xBB\xBF#not-a-tag"));
  // The property keeps the tag as written. The ancestors a and a/b exist only as Tag nodes.
  EXPECT_EQ(*delta->properties.find("tags"), PropertyValue(std::vector<PropertyValue>{"a/b/c"}));

  // Tag names are case-sensitive, so Work and work are two nodes, and the byte-wise sort puts the
  // capital first.
  EXPECT_EQ(tag_names(s), (std::vector<std::string>{"Work", "a", "a/b", "a/b/c", "work", "work/project", "work/project/x"}));
  EXPECT_EQ(nodes(s, "Tag")[0].properties.size(), 1u);
  EXPECT_EQ(edges(s, "LINKS_TO").size(), 6u);  // eight pairs, two of them repeated keys
  EXPECT_TRUE(has_edge(s, "LINKS_TO", "alpha-beta", "alpha-beta"));  // a self link, also through an alias
  EXPECT_TRUE(has_edge(s, "LINKS_TO", "delta", "gamma"));            // alias "gam" and a Markdown link
  EXPECT_TRUE(has_edge(s, "LINKS_TO", "gamma", "alpha-beta"));       // "shared": the first claim wins
  EXPECT_TRUE(has_edge(s, "LINKS_TO", "gamma", "delta"));            // a front-matter link
  EXPECT_EQ(edges(s, "EMBEDS"), (std::vector<IdPair>{{note_id("alpha-beta"), note_id("gamma")}}));
  EXPECT_EQ(edges(s, "TAGGED").size(), 5u);
  const std::vector<IdPair> sub = edges(s, "SUBTAG_OF");
  EXPECT_EQ(sub.size(), 4u);
  EXPECT_NE(std::find(sub.begin(), sub.end(), IdPair{tag_id("a/b/c"), tag_id("a/b")}), sub.end());
}

TEST(LoadVault, PlaceholdersForDanglingTargets) {
  auto s = testing::open_session();
  VaultLoadOptions o;
  o.placeholders = true;
  VaultLoadReport want = graph_fixture_report();
  // The dangling counters stay as they were (2 links, 2 embeds) although those edges are now
  // written. Four dangling references share three targets.
  want.placeholders_created = 3;  // missing-one (linked and embedded), nowhere, nobody
  EXPECT_EQ(load_ok(s, testing::fixture_vault("graph"), o), want);
  commit(s);
  const auto notes = nodes(s, "Note");
  EXPECT_EQ(notes.size(), 6u);
  const StoredNode* p = find_node(notes, note_id("missing-one"));
  ASSERT_NE(p, nullptr);
  // Compares the whole map, so a placeholder has no path and no body, and its title is the key,
  // not the link's spelling.
  EXPECT_EQ(p->properties, (PropertyMap{{"key", "missing-one"}, {"placeholder", true}, {"title", "missing-one"}}));
  EXPECT_TRUE(has_edge(s, "LINKS_TO", "gamma", "nobody"));
  // One resolved embed and the two dangling ones, which now have a node to point at.
  EXPECT_EQ(edges(s, "EMBEDS").size(), 3u);

  // A note with the placeholder's key writes over it.
  ScratchDir v;
  // The file name reduces to the key missing-one, so the note gets the same node id as the
  // placeholder.
  v.write("Missing One.md", "now real");
  load_ok(s, v.path(), o);
  commit(s);
  EXPECT_EQ(*find_node(nodes(s, "Note"), note_id("missing-one"))->properties.find("body"), PropertyValue("now real"));
}

TEST(LoadVault, CommitEvery) {
  const struct {
    // A load of 29 writes gives 29 / every full batches and leaves the remainder staged: for 5,
    // that is 5 batches (25 writes) and 4 left.
    uint64_t every, batches, left_staged;
  } cases[] = {{0, 0, 29}, {1, 29, 0}, {5, 5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.every);
    auto s = testing::open_session();
    VaultLoadOptions o;
    o.commit_every = c.every;
    VaultLoadReport want = graph_fixture_report();
    want.commit_batches = c.batches;
    EXPECT_EQ(load_ok(s, testing::fixture_vault("graph"), o), want);
    EXPECT_EQ(s.pending_count(), c.left_staged);
    // Each commit adds one log segment, which confirms the batch count independently of the
    // report.
    EXPECT_EQ(s.manifest().wal_segments.size(), c.batches);
  }
}

TEST(LoadVault, LocalDirectoryStoreKeepsTheLoadAcrossSessions) {
  ScratchDir dir;
  {
    // This scope ends the first session and its store before the directory is reopened, so the
    // reads below depend on what reached the disk.
    auto store = platform::objstore::LocalFileObjectStore::open(dir.path());
    ASSERT_TRUE(store.has_value());
    auto s = testing::open_session(*store);
    // The default `commit_every` of 1000 is above the 29 writes, so nothing is committed until the
    // explicit commit.
    EXPECT_EQ(load_ok(s, testing::fixture_vault("graph")), graph_fixture_report());
    commit(s);
  }
  auto store = platform::objstore::LocalFileObjectStore::open(dir.path());
  ASSERT_TRUE(store.has_value());
  auto s = testing::open_session(*store);
  EXPECT_EQ(nodes(s, "Note").size(), 3u);
  EXPECT_EQ(nodes(s, "Tag").size(), 7u);
  EXPECT_EQ(edges(s, "LINKS_TO").size(), 6u);
}

TEST(LoadVault, EmptyVaultAndOrder) {
  ScratchDir empty;
  auto s = testing::open_session();
  EXPECT_EQ(load_ok(s, empty.path()), VaultLoadReport{});
  EXPECT_TRUE(s.pending_count() == 0u);

  // Paths sort by bytes: "A/z.md" before "a.md", so the collision keeps a.md's version.
  ScratchDir v;
  // Both files get the key "a". a.md is listed first, so loading in creation order would leave
  // "upper" as the stored version; byte order ('A' is 0x41, 'a' is 0x61) leaves "lower".
  v.write_all({{"a.md", "lower"}, {"A/a.md", "upper"}});
  load_ok(s, v.path());
  commit(s);
  EXPECT_EQ(*find_node(nodes(s, "Note"), note_id("a"))->properties.find("body"), PropertyValue("lower"));
}

TEST(LoadVault, WalkErrorsKeepTheirCause) {
  auto s = testing::open_session();
  ScratchDir v;
  const std::string missing = v / "missing";
  auto r = load_vault(s, missing, {});
  ASSERT_FALSE(r.has_value());
  // `message()` is the outermost context alone, while `text()` joins the whole chain of causes
  // with ": ".
  EXPECT_EQ(r.error().message(), "walking vault at " + missing);
  EXPECT_EQ(r.error().text(), "walking vault at " + missing + ": " + missing + ": No such file or directory (os error 2)");

  const std::string root = testing::fixture_vault("invalid_utf8");
  r = load_vault(s, root, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "walking vault at " + root + ": reading " + root + "/bad.md: " + root + "/bad.md: invalid UTF-8 at byte 4");
  // The walk fails before the first write is staged, so a bad file leaves the session as it was.
  EXPECT_TRUE(s.pending_count() == 0u);
}

TEST(LoadVault, StagingAndCommitFailuresCarryTheStorageText) {
  // A property that is not UTF-8 cannot be staged (only load_notes callers can hand one in).
  auto s = testing::open_session();
  parse::ParsedNote bad = parse::parse_note("a.md", "x");
  bad.properties.insert("raw", PropertyValue(std::string("\xFF")));
  auto r = load_notes({bad}, s, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("json error: ")) << r.error().text();
  ASSERT_NE(r.error().storage_error(), nullptr);
  EXPECT_FALSE(r.error().commit_failed());  // a refused staging

  auto inner = std::make_shared<platform::objstore::InMemoryObjectStore>();
  auto store = std::make_shared<platform::objstore::FaultInjectingStore>(inner);
  auto f = testing::open_session(store);
  // The rule fails each write to a log key without limit, so no retry can get through.
  store->add_rule({.op = platform::objstore::FaultOp::Put, .key_contains = "wal/", .times = platform::objstore::FaultRule::kAlways});
  VaultLoadOptions o;
  // The second staged write triggers the first commit, which fails. Two pending writes instead of
  // 29 show that the load stopped there.
  o.commit_every = 2;
  auto c = load_vault(f, testing::fixture_vault("graph"), o);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().text().starts_with("object store error: ")) << c.error().text();
  ASSERT_NE(c.error().storage_error(), nullptr);
  EXPECT_TRUE(c.error().commit_failed());
  EXPECT_EQ(f.pending_count(), 2u);  // the batch stays pending
  EXPECT_TRUE(f.keeps_batch(*c.error().storage_error()));
}

// A prune-load mirrors the vault; an unchanged reload prunes nothing.
TEST(PruneLoad, DeletedNoteLinkAndTag) {
  ScratchDir v;
  // Gives links A -> B, A -> C and C -> A, the embed A -> C, the tags t, t/x and c, and the edge
  // t/x -> t.
  v.write_all({{"A.md", "[[B]] [[C]] ![[C]] #t/x"}, {"B.md", "#t"}, {"C.md", "[[A]] #c"}});
  auto s = testing::open_session();
  VaultLoadOptions o;
  o.prune = true;
  load_ok(s, v.path(), o);
  commit(s);

  VaultLoadReport again = load_ok(s, v.path(), o);
  EXPECT_EQ(again.notes_pruned + again.links_pruned + again.embeds_pruned + again.tags_pruned +
                again.tag_links_pruned + again.subtag_edges_pruned,
            0u);
  // Pruning alone brings no change filter: without an existing-note map, unchanged notes are
  // written again.
  EXPECT_EQ(again.notes_loaded, 3u);
  commit(s);

  fs::remove(v / "C.md");
  VaultLoadReport r = load_ok(s, v.path(), o);
  EXPECT_EQ(r.notes_pruned, 1u);
  EXPECT_EQ(r.links_pruned, 2u);  // A -> C and C -> A
  EXPECT_EQ(r.embeds_pruned, 1u);
  EXPECT_EQ(r.tags_pruned, 1u);   // c; t and t/x are still used
  // The edge C -> c, which starts at the removed note.
  EXPECT_EQ(r.tag_links_pruned, 1u);
  EXPECT_EQ(r.subtag_edges_pruned, 0u);
  commit(s);
  EXPECT_EQ(nodes(s, "Note").size(), 2u);
  EXPECT_FALSE(has_edge(s, "LINKS_TO", "a", "c"));
  EXPECT_TRUE(edges(s, "EMBEDS").empty());

  // C.md is gone and placeholders are off, so both references dangle and produce no edge.
  v.write("A.md", "[[C]] ![[C]]");  // the link to B and the tag t/x removed
  r = load_ok(s, v.path(), o);
  EXPECT_EQ(r.notes_pruned, 0u);
  EXPECT_EQ(r.links_pruned, 1u);
  EXPECT_EQ(r.tags_pruned, 1u);
  EXPECT_EQ(r.tag_links_pruned, 1u);
  // t/x loses its last note, so its edge to t goes with it. t itself stays because B still carries
  // it.
  EXPECT_EQ(r.subtag_edges_pruned, 1u);
  commit(s);
  EXPECT_EQ(nodes(s, "Note").size(), 2u);  // B stays
  EXPECT_EQ(tag_names(s), (std::vector<std::string>{"t"}));
  EXPECT_TRUE(edges(s, "LINKS_TO").empty());

  // Without prune a load is additive.
  fs::remove(v / "B.md");
  // The default options leave `prune` off, so B's node and its tag remain although the file is
  // gone.
  r = load_ok(s, v.path(), {});
  EXPECT_EQ(r.notes_pruned + r.tags_pruned, 0u);
}

TEST(PruneLoad, ForeignNodesOfTheLabelAndPlaceholders) {
  ScratchDir v;
  // No note answers to Ghost, so the link has a target node only while placeholders are on.
  v.write("A.md", "[[Ghost]]");
  auto s = testing::open_session();
  VaultLoadOptions o;
  o.placeholders = true;
  load_ok(s, v.path(), o);
  // A node of the label the loader did not write, and an edge between two foreign nodes.
  ASSERT_TRUE(s.put_node(note_id("stranger"), std::vector<std::string>{"Note"}, {}, 0).has_value());
  // p1 has another label, so the vault owns neither this node nor the edge that starts at it.
  ASSERT_TRUE(s.put_node(note_id("p1"), std::vector<std::string>{"Person"}, {}, 0).has_value());
  ASSERT_TRUE(s.put_edge("LINKS_TO", note_id("p1"), note_id("p1"), {}, 0).has_value());
  commit(s);

  o.prune = true;
  VaultLoadReport r = load_ok(s, v.path(), o);  // placeholders on: the placeholder is kept
  // This is stranger: the label alone makes a node the vault's, whoever wrote it.
  EXPECT_EQ(r.notes_pruned, 1u);
  EXPECT_EQ(r.links_pruned, 0u);
  commit(s);
  EXPECT_NE(find_node(nodes(s, "Note"), note_id("ghost")), nullptr);

  o.placeholders = false;
  r = load_ok(s, v.path(), o);
  EXPECT_EQ(r.notes_pruned, 1u);  // the placeholder
  EXPECT_EQ(r.links_pruned, 1u);  // A -> ghost; the edge between Person nodes is not this vault's
  commit(s);
  EXPECT_TRUE(has_edge(s, "LINKS_TO", "p1", "p1"));
}

// Two vaults in one namespace under two labels share Tag nodes and the EMBEDS, TAGGED and
// SUBTAG_OF edge types (and here the link type too); pruning one leaves the other whole.
TEST(PruneLoad, AnotherVaultKeepsItsTagsAndLinks) {
  ScratchDir one, two;
  // The vaults use different note names because `note_id` takes only the key: equal keys would
  // give one node, whatever the label.
  one.write_all({{"A.md", "[[B]] ![[B]] #shared/x #own1"}, {"B.md", ""}});
  two.write_all({{"X.md", "[[Y]] ![[Y]] #shared/x #own2"}, {"Y.md", ""}});
  auto s = testing::open_session();
  VaultLoadOptions o1, o2;
  // Only the label differs. Both loads use the default link type, so ownership must come from
  // where an edge starts.
  o2.label = "Other";
  load_ok(s, one.path(), o1);
  load_ok(s, two.path(), o2);
  commit(s);

  ScratchDir empty;
  o1.prune = true;
  // An empty vault produces nothing, so the plan covers all that the label's stored notes own.
  VaultLoadReport r = load_ok(s, empty.path(), o1);
  EXPECT_EQ(r.notes_pruned, 2u);
  EXPECT_EQ(r.links_pruned, 1u);
  EXPECT_EQ(r.embeds_pruned, 1u);
  // A -> shared/x and A -> own1. The edges from X start at a node labelled Other and stay.
  EXPECT_EQ(r.tag_links_pruned, 2u);
  EXPECT_EQ(r.tags_pruned, 1u);  // own1 only
  // The empty vault does not produce shared/x -> shared, but X still carries shared/x. The child
  // stays, and so does the edge, and with it the parent tag.
  EXPECT_EQ(r.subtag_edges_pruned, 0u);
  commit(s);
  EXPECT_TRUE(nodes(s, "Note").empty());
  EXPECT_EQ(nodes(s, "Other").size(), 2u);
  EXPECT_EQ(tag_names(s), (std::vector<std::string>{"own2", "shared", "shared/x"}));
  EXPECT_TRUE(has_edge(s, "LINKS_TO", "x", "y"));
  EXPECT_TRUE(has_edge(s, "EMBEDS", "x", "y"));
  EXPECT_EQ(edges(s, "TAGGED").size(), 2u);
  EXPECT_EQ(edges(s, "SUBTAG_OF").size(), 1u);
}

}  // namespace
}  // namespace velkor::markdown::load
