// Tests of the memory card files, the manifest and the JSON snapshot.
#include <gtest/gtest.h>

#include <map>

#include "pkg/actor/agent/memory/memory_graph.h"
#include "pkg/persist/markdown_persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::agent::memory {
namespace {

using persist::Markdown;
using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

// A store in memory; it can list only when `listing` is set, and refuses to
// save the document named `fail_save`.
class MapStore : public persist::Persist {
 public:
  // Succeeds for unknown names too and records every call in order, so tests can check what was
  // asked for and not only what is left.
  Status Delete(std::string_view name) override {
    docs.erase(std::string(name));
    deleted.emplace_back(name);
    return {};
  }
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override {
    auto it = docs.find(std::string(name));
    if (it == docs.end()) return zarvo::base::Fail(persist::ErrStateNotExist);
    // The cast relies on the code under test passing nothing but Markdown documents to this store.
    static_cast<Markdown*>(target.ptr)->Raw = it->second;
    return {};
  }
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    // Refuses before writing, so a failed save leaves no document behind.
    if (name == fail_save) return zarvo::base::Fail(std::string("disk full"));
    docs[std::string(name)] = static_cast<const Markdown*>(value.ptr)->Raw;
    return {};
  }

  std::map<std::string, std::string> docs;
  std::vector<std::string> deleted;
  std::string fail_save;
};

// Adds listing to the store, which switches CheckpointDadavaves from the manifest sweep to the
// sweep over listed names.
class ListingMapStore : public MapStore, public persist::Lister {
 public:
  Result<std::vector<std::string>> List(std::string_view prefix) override {
    std::vector<std::string> names;
    for (const auto& [name, doc] : docs) {
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }
};

// A store that also saves in batches; a batch is refused whole while
// `refuse_batches` is set.
class BatchMapStore : public MapStore, public persist::Saver {
 public:
  Status SaveAll(const std::vector<persist::Doc>& batch) override {
    // Counted before the refusal, so a refused batch counts as well. A refused batch writes
    // nothing, and fail_save is not looked at here; it applies only to single saves.
    ++batches;
    if (refuse_batches) return zarvo::base::Fail(std::string("batch refused"));
    for (const persist::Doc& d : batch) docs[d.Name] = static_cast<const Markdown*>(d.Value.ptr)->Raw;
    return {};
  }

  int batches = 0;
  bool refuse_batches = false;
};

// A graph with fixed times and energies, through the snapshot form.
constexpr std::string_view kGraph = R"({"nodes":[
  {"id":"a:b","type":"session","label":"line1\n---\nline3\n","head":"<h>","tokens":12,"energy":100,
   "base_energy":10,"min_energy":0.5,"created_at":"2026-01-02T03:04:05.5Z",
   "accessed_at":"2026-01-02T05:04:06+02:00","last_access_tick":3,"mark_death":false,"protected":true},
  {"id":"c","type":"session","label":"","head":"","tokens":0,"energy":1000000,"base_energy":0.00001,
   "min_energy":90.9090909090909,"created_at":"2026-01-02T03:04:05.123456789Z",
   "accessed_at":"2026-01-02T03:04:05Z","last_access_tick":0,"mark_death":true,"protected":false},
  {"id":"x","type":1,"label":"knows","head":"k","tokens":5,"energy":1000,"base_energy":0.0001,
   "min_energy":123456,"created_at":"2026-01-02T03:04:05Z","accessed_at":"2026-01-02T03:04:05Z",
   "last_access_tick":2,"mark_death":false,"protected":false}],
 "edges":[{"from":"x","to":"c","type":"cross"},{"from":"a:b","to":"c","type":"peer"},
          {"from":"a:b","to":"x","type":"cross"},{"from":"a:b","to":"c","type":"antagonist"}],
 "tick_count":7})";

// Fixes the exact bytes of manifest and cards. A change to the key order, number format or
// escaping fails here, and it would also matter for cards already stored.
TEST(Checkpoint, WritesCardsAndManifestExactly) {
  MemoryGraph g;
  ASSERT_TRUE(g.Restore(kGraph));
  ListingMapStore store;
  auto manifest = g.CheckpointDadavaves(store, "");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  // Nodes come in id order, and the manifest keeps the true id "a:b" although the document is
  // named a_b.
  EXPECT_EQ(*manifest,
            R"({"version":1,"tick_count":7,"nodes":[{"id":"a:b","layer":"session"},{"id":"c","layer":"session"},)"
            R"({"id":"x","layer":"experience"}]})");
  ASSERT_EQ(store.docs.size(), 3u);
  // The label itself contains a fence line. It is escaped in label_json and raw in the body, where
  // one more line feed follows the label's own. The time keeps its +02:00 offset, and the edges
  // keep the order of the graph's list.
  EXPECT_EQ(store.docs["session/a_b"],
            "---\n"
            "id: a:b\n"
            "layer: session\n"
            "tokens: 12\n"
            "energy: 100\n"
            "base_energy: 10\n"
            "min_energy: 0.5\n"
            "created_at: 2026-01-02T03:04:05.5Z\n"
            "accessed_at: 2026-01-02T05:04:06+02:00\n"
            "last_access_tick: 3\n"
            "marked_for_death: false\n"
            "protected: true\n"
            "head_json: \"\\u003ch\\u003e\"\n"
            "label_json: \"line1\\n---\\nline3\\n\"\n"
            R"(edges: [{"to":"c","type":"peer"},{"to":"x","type":"cross"},{"to":"c","type":"antagonist"}])"
            "\n"
            "---\n"
            "line1\n---\nline3\n"
            "\n");
  // Covers values just outside the plain range: 1000000 has exponent 6 and 0.00001 has exponent
  // -5. The edge from x to c does not appear here, since a card lists outgoing edges only. The
  // empty label leaves one blank line after the fence.
  EXPECT_EQ(store.docs["session/c"],
            "---\nid: c\nlayer: session\ntokens: 0\nenergy: 1e+06\nbase_energy: 1e-05\n"
            "min_energy: 90.9090909090909\ncreated_at: 2026-01-02T03:04:05.123456789Z\n"
            "accessed_at: 2026-01-02T03:04:05Z\nlast_access_tick: 0\nmarked_for_death: true\nprotected: false\n"
            "head_json: \"\"\nlabel_json: \"\"\nedges: []\n---\n\n");
  const std::string& x = store.docs["experience/x"];
  // These are the values at the edge of the plain range: 0.0001 has exponent -4 and 123456 has
  // exponent 5, so neither uses exponent form.
  EXPECT_NE(x.find("\nenergy: 1000\nbase_energy: 0.0001\nmin_energy: 123456\n"), std::string::npos) << x;
}

TEST(Checkpoint, RestoresToAnEqualGraphFromMarkdownFiles) {
  persist::testing::TempDir dir;
  persist::MarkdownPersist store(dir.path());
  MemoryGraph g;
  ASSERT_TRUE(g.Restore(kGraph));
  // Adds a label with quotes, angle brackets and two trailing line feeds, to show that escaping
  // and the single line feed added by the card both come back unchanged.
  g.AddNode("", NodeType::kOntology, "fresh \"quoted\" <label>\n\n", "", 4);
  auto manifest = g.CheckpointDadavaves(store, "");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  // The Markdown store adds the .md ending; the name given to it is "session/a_b".
  EXPECT_TRUE(persist::testing::Exists(dir / "session/a_b.md"));

  MemoryGraph back;
  ASSERT_TRUE(back.RestoreDadavaves(store, *manifest));
  // Equal graphs: nodes with every field, edges in card order, tick count.
  EXPECT_EQ(*back.Snapshot(), *g.Snapshot());
  EXPECT_EQ(back.CurrentTick(), 7);
  EXPECT_TRUE(back.GetNode("c")->MarkDeath);
  EXPECT_EQ(back.GetNode("a:b")->Label, "line1\n---\nline3\n");
  EXPECT_EQ(back.Edges(), (std::vector<Edge>{{"a:b", "c", EdgeType::kPeer},
                                             {"a:b", "x", EdgeType::kCross},
                                             {"a:b", "c", EdgeType::kAntagonist},
                                             {"x", "c", EdgeType::kCross}}));
}

// Runs the same steps with both ways of sweeping: by listing the store and by reading the previous
// manifest.
TEST(Checkpoint, SweepsCardsOfNodesGoneOrMoved) {
  for (bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "listing store" : "manifest sweep");
    ListingMapStore listing_store;
    MapStore plain_store;
    MapStore& store = listing ? static_cast<MapStore&>(listing_store) : plain_store;
    MemoryGraph g;
    g.AddNode("s", NodeType::kSession, "", "", 0);
    g.AddNode("gone", NodeType::kSession, "", "", 0);
    auto first = g.CheckpointDadavaves(store, "");
    ASSERT_TRUE(first);
    // Put in directly, so no manifest names it.
    store.docs["stray"] = "not a card";
    // Promoting s moves its card from session to experience, which leaves the old document to be
    // swept.
    ASSERT_TRUE(g.ApplySleep({{"promote", "s", "", "head", "", ""}}));
    g.RemoveNode("gone");
    // The first manifest is what tells the plain store that session/s and session/gone once
    // existed.
    auto second = g.CheckpointDadavaves(store, *first);
    ASSERT_TRUE(second);
    EXPECT_TRUE(store.docs.contains("experience/s"));
    EXPECT_FALSE(store.docs.contains("session/s"));
    EXPECT_FALSE(store.docs.contains("session/gone"));
    // Only a listing store knows about documents no manifest named.
    EXPECT_EQ(store.docs.contains("stray"), !listing);
  }
}

// With no nodes there are no current cards, so the listing sweep removes everything, even though
// no earlier manifest is given.
TEST(Checkpoint, AnEmptyGraphDeletesEveryListedCard) {
  ListingMapStore store;
  store.docs = {{"session/old", "x"}, {"ontology/older", "y"}};
  MemoryGraph g;
  auto manifest = g.CheckpointDadavaves(store, "");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, R"({"version":1,"tick_count":0,"nodes":[]})");
  EXPECT_TRUE(store.docs.empty());
}

TEST(Checkpoint, AFailedSaveReturnsNoManifest) {
  MapStore store;
  // Cards are saved in name order, so session/a is already written when session/b is refused.
  store.fail_save = "session/b";
  MemoryGraph g;
  g.AddNode("a", NodeType::kSession, "", "", 0);
  g.AddNode("b", NodeType::kSession, "", "", 0);
  auto manifest = g.CheckpointDadavaves(store, "");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().Text(), "memory checkpoint session/b: disk full");
  EXPECT_TRUE(store.docs.contains("session/a"));  // what was saved before stays
  // The sweep runs only after all saves succeed.
  EXPECT_TRUE(store.deleted.empty());
}

// A store that saves in batches gets every card in one; when it refuses the
// batch the cards go one by one, and the failing card is the one named.
TEST(Checkpoint, SavesInOneBatchAndNamesTheCardARefusedBatchFailsOn) {
  MemoryGraph g;
  g.AddNode("a", NodeType::kSession, "", "", 0);
  g.AddNode("b", NodeType::kExperience, "", "", 0);

  BatchMapStore batching;
  ASSERT_TRUE(g.CheckpointDadavaves(batching, ""));
  // Both cards arrive in a single SaveAll call, and its success means that no single saves follow.
  EXPECT_EQ(batching.batches, 1);
  EXPECT_EQ(batching.docs.size(), 2u);

  BatchMapStore refusing;
  // The refusal of the batch is not reported: the checkpoint falls back to single saves and
  // succeeds.
  refusing.refuse_batches = true;
  ASSERT_TRUE(g.CheckpointDadavaves(refusing, ""));
  EXPECT_EQ(refusing.docs.size(), 2u);

  // Cleared so that the cards of the previous checkpoint are gone. Now the batch is refused and
  // the single save of experience/b fails as well, so the error names that card and not the batch.
  refusing.docs.clear();
  refusing.fail_save = "experience/b";
  auto manifest = g.CheckpointDadavaves(refusing, "");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().Text(), "memory checkpoint experience/b: disk full");
  EXPECT_TRUE(refusing.deleted.empty());
}

// Each entry of the manifest below meets a different reason to be skipped, or none. Only ok and
// min are restored.
TEST(Restore, SkipsCardsThatDoNotMatchOrDoNotDecode) {
  MapStore store;
  MemoryGraph g;
  g.AddNode("line\nfeed", NodeType::kSession, "", "", 0);
  g.AddNode("ok", NodeType::kSession, "", "", 0);
  auto manifest = g.CheckpointDadavaves(store, "");
  ASSERT_TRUE(manifest);
  // The document name keeps the line feed, but the front matter has a space instead. The card can
  // therefore be loaded, yet its id no longer equals the one in the manifest, and it is skipped.
  EXPECT_NE(store.docs["session/line\nfeed"].find("id: line feed\n"), std::string::npos);

  // A card with only the keys a reader needs, in forms that RenderCard does not write: a plus
  // sign, T for true, a plain head, a line without a separator and a numeric edge type. The
  // optional keys are absent.
  const std::string minimal =
      "---\nid: min\nlayer: experience\ntokens: +3\nenergy: 2.5\ncreated_at: 2026-01-02T03:04:05Z\n"
      "accessed_at: 2026-01-02T03:04:05.25+01:00\nmarked_for_death: T\nhead: raw head\nno separator line\n"
      "edges: [{\"to\":\"ok\",\"type\":2},{\"to\":\"gone\",\"type\":\"nonsense\"}]\n---\nbody\n\n";
  store.docs["experience/min"] = minimal;
  std::string no_edges = minimal;
  // Renaming the key leaves the line well formed but takes away the required edges, so the card
  // does not decode.
  no_edges.replace(no_edges.find("edges: "), 7, "edgez: ");
  store.docs["experience/noedges"] = no_edges;
  std::string other_layer = minimal;
  // The id is made to match its manifest entry, so that only the layer differs: the card says
  // experience but is stored and listed under session.
  other_layer.replace(other_layer.find("id: min"), 7, "id: lay");
  store.docs["session/lay"] = other_layer;
  const std::string manifest_text =
      R"({"version":1,"tick_count":9,"nodes":[{"id":"line\nfeed","layer":"session"},{"id":"ok","layer":"session"},)"
      R"({"id":"min","layer":"experience"},{"id":"noedges","layer":"experience"},{"id":"lay","layer":"session"},)"
      R"({"id":"missing","layer":"session"},{"id":"ok","layer":"session"}]})";

  MemoryGraph back;
  ASSERT_TRUE(back.RestoreDadavaves(store, manifest_text));
  // Seven entries give two nodes: one has no document, one does not decode, two disagree with
  // their card, and ok is named twice but is one node.
  EXPECT_EQ(back.NodeCount(), 2u);
  EXPECT_EQ(back.CurrentTick(), 9);
  Node min = *back.GetNode("min");
  EXPECT_EQ(min.Type, NodeType::kExperience);
  EXPECT_EQ(min.Tokens, 3);
  EXPECT_EQ(min.Energy, 2.5);
  EXPECT_TRUE(min.MarkDeath);
  EXPECT_FALSE(min.Protected);
  EXPECT_EQ(min.LastAccessTick, 0);
  EXPECT_EQ(min.BaseEnergy, 0);
  EXPECT_EQ(min.MinEnergy, 0);
  EXPECT_EQ(min.Head, "raw head");
  // The body is "body" and two line feeds. One belongs to the card format and is removed, the
  // other belongs to the label. Without label_json the body is used.
  EXPECT_EQ(min.Label, "body\n");
  // 03:04:05.25 at +01:00 is the same instant as 02:04:05.25 in UTC.
  EXPECT_EQ(min.AccessedAt, zarvo::base::Time::ParseRFC3339("2026-01-02T02:04:05.25Z").value());
  // Edges whose target was not restored stay until the next sleep.
  EXPECT_EQ(back.Edges(), (std::vector<Edge>{{"min", "ok", EdgeType::kAntagonist}, {"min", "gone", EdgeType::kPeer}}));
}

// Covers the two ways a manifest fails, a wrong version and broken JSON, and checks that the graph
// survives both.
TEST(Restore, RefusesManifestsItCannotRead) {
  MapStore store;
  MemoryGraph g;
  g.AddNode("keep", NodeType::kSession, "", "", 0);
  auto v2 = g.RestoreDadavaves(store, R"({"version":2,"tick_count":1,"nodes":[]})");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text(), "memory dadavave manifest: unsupported version 2");
  auto bad = g.RestoreDadavaves(store, "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("memory dadavave manifest: ")) << bad.error().Text();
  EXPECT_TRUE(g.GetNode("keep"));  // the graph is replaced only once the manifest reads
}

TEST(DeleteDadavaves, DeletesListedCardsThenEverythingListed) {
  ListingMapStore store;
  store.docs = {{"session/a", "1"}, {"experience/b", "2"}, {"other", "3"}};
  // Names session/a, which is in the store, so the checks below would notice if a manifest of
  // another version were acted on.
  const std::string v2 = R"({"version":2,"tick_count":0,"nodes":[{"id":"a","layer":"session"}]})";
  ASSERT_TRUE(DeleteDadavaves(store, v2));
  ASSERT_TRUE(DeleteDadavaves(store, "not json"));
  EXPECT_EQ(store.docs.size(), 3u);
  EXPECT_TRUE(store.deleted.empty());

  // The id a:1 has no document in the store. It shows that names are built with the colon
  // replaced, and that the cards in the manifest are deleted before the listed ones.
  const std::string v1 = R"({"version":1,"tick_count":0,"nodes":[{"id":"a:1","layer":"ontology"}]})";
  ASSERT_TRUE(DeleteDadavaves(store, v1));
  // Even "other", which no manifest names, is gone, because the store can list.
  EXPECT_TRUE(store.docs.empty());
  EXPECT_EQ(store.deleted.front(), "ontology/a_1");
}

// The input is out of order and has a repeated id, an unknown type name, a fractional type and a
// null edge type. The snapshot has to come out sorted and in its normal form.
TEST(Snapshot, RendersSortedNodesAndEdgesAndRestoresThem) {
  MemoryGraph g;
  ASSERT_TRUE(g.Restore(R"({"nodes":[
      {"id":"b","type":"ontology","energy":0.5,"created_at":"2026-01-02T03:04:05Z","accessed_at":"2026-01-02T03:04:05Z"},
      {"id":"a","type":"nonsense","label":"<&>","tokens":2,"energy":90.9090909090909,
       "created_at":"2026-01-02T03:04:05.1Z","accessed_at":"2026-01-02T03:04:05Z","mark_death":true},
      {"id":"b","type":2.9,"energy":1e21,"created_at":"2026-01-02T03:04:05Z","accessed_at":"2026-01-02T03:04:05Z"}],
    "edges":[{"from":"b","to":"a","type":"antagonist"},{"from":"a","to":"b","type":"cross"},
             {"from":"a","to":"b","type":0},{"from":"a","to":"a","type":null}],
    "tick_count":3})"));
  // The id b appears twice and the later entry wins as a whole: its type 2.9 is cut to 2, which is
  // ontology, and its energy is 1e21, not 0.5.
  EXPECT_EQ(g.NodeCount(), 2u);
  EXPECT_EQ(g.GetNode("a")->Type, NodeType::kSession);  // an unknown name reads as 0
  // The edge with type null and the one with type 0 both become peer. Sorting by source, target
  // and type puts a to a first, then a to b as peer before cross, and b to a last.
  const std::string want =
      R"({"nodes":[{"id":"a","type":"session","label":"\u003c\u0026\u003e","head":"","tokens":2,)"
      R"("energy":90.9090909090909,"base_energy":0,"min_energy":0,"created_at":"2026-01-02T03:04:05.1Z",)"
      R"("accessed_at":"2026-01-02T03:04:05Z","last_access_tick":0,"mark_death":true,"protected":false},)"
      R"({"id":"b","type":"ontology","label":"","head":"","tokens":0,"energy":1e+21,"base_energy":0,)"
      R"("min_energy":0,"created_at":"2026-01-02T03:04:05Z","accessed_at":"2026-01-02T03:04:05Z",)"
      R"("last_access_tick":0,"mark_death":false,"protected":false}],)"
      R"("edges":[{"from":"a","to":"a","type":"peer"},{"from":"a","to":"b","type":"peer"},)"
      R"({"from":"a","to":"b","type":"cross"},{"from":"b","to":"a","type":"antagonist"}],"tick_count":3})";
  auto snap = g.Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, want);

  MemoryGraph back;
  ASSERT_TRUE(back.Restore(*snap));
  // Restoring a snapshot and taking a new one gives the same text, so the form is stable from the
  // first rendering on.
  EXPECT_EQ(*back.Snapshot(), want);
  // An empty graph gives empty arrays, not null.
  EXPECT_EQ(*MemoryGraph().Snapshot(), R"({"nodes":[],"edges":[],"tick_count":0})");

  auto bad = back.Restore("[1,");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("memory restore: ")) << bad.error().Text();
  // The failed restore just above left the graph unchanged.
  EXPECT_EQ(*back.Snapshot(), want);
}

}  // namespace
}  // namespace quillnest::agent::memory
