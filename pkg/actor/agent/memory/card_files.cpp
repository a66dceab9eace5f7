// The memory graph on disk and as one document: one Markdown card per node
// in a caller's document store with a JSON manifest the caller keeps, and
// the JSON snapshot shown to the model that consolidates the graph.
//
// A card looks like this (every line ends in one line feed):
//
//   ---
//   id: <id, line breaks as spaces>
//   layer: session | experience | ontology | unknown
//   tokens: 12
//   energy: 90.9090909090909        (floats: shortest digits, exponent form
//   base_energy: 10                  outside 1e-4..1e+05: 1e+06, 1e-05)
//   min_energy: 0.5
//   created_at: 2026-01-02T03:04:05.123Z
//   accessed_at: 2026-01-02T03:04:05.123Z
//   last_access_tick: 3
//   marked_for_death: false
//   protected: false
//   head_json: "<head as a JSON string>"
//   label_json: "<label as a JSON string>"
//   edges: [{"to":"<id>","type":"peer"}]
//   ---
//   <the raw label>
//
// The label is written twice: escaped in the front matter, which readers
// prefer, and raw as the body for people reading the file.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/agent/memory/memory_graph.h"
#include "pkg/persist/markdown_persist.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::memory {

namespace {

using zarvo::base::Error;
using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;
using zarvo::base::Time;
using zarvo::base::Wrapf;
using zarvo::schema::Any;

// New manifests carry this number, and readers compare it exactly. RestoreDadavaves returns an
// error for any other value, while DeleteDadavaves returns success without deleting anything.
// Raising it therefore changes what happens to manifests that callers already hold.
constexpr std::int64_t kManifestVersion = 1;

// Where a format wraps a cause, Wrapf gets that cause as its first argument and again as the last
// format argument, which fills the trailing placeholder with its text. Tests compare some messages
// in full, such as "memory checkpoint session/b: disk full".
constexpr std::string_view kFmtCheckpointSave = "memory checkpoint {}: {}";
constexpr std::string_view kFmtCheckpointSweep = "memory checkpoint sweep: {}";
constexpr std::string_view kFmtCheckpointDelete = "memory checkpoint delete {}: {}";
constexpr std::string_view kFmtManifest = "memory dadavave manifest: {}";
constexpr std::string_view kFmtManifestVersion = "memory dadavave manifest: unsupported version {}";
constexpr std::string_view kFmtRestore = "memory restore: {}";
constexpr std::string_view kMissingFrontmatter = "missing frontmatter";
constexpr std::string_view kUnterminatedFrontmatter = "unterminated frontmatter";
constexpr std::string_view kFmtUnknownLayer = "unknown memory layer {}";

// The opening fence must be the very first bytes of a card. The closing fence includes the line
// feed before it, so dashes inside a line do not end the front matter.
constexpr std::string_view kFence = "---\n";
constexpr std::string_view kClosingFence = "\n---\n";

// JSON forms ------------------------------------------------------------------

// Types are written as their names and read from a name or a number.
struct CardEdgeOut {
  // No source is stored: the card belongs to the edge's From node, and DecodeCard puts that node's
  // id back.
  std::string To;
  std::string Type;
};
ZARVO_RECORD(CardEdgeOut, "memory", ZARVO_FIELD(To, "To", R"(json:"to")"), ZARVO_FIELD(Type, "Type", R"(json:"type")"));

struct CardEdgeIn {
  std::string To;
  // Held as Any so that a card edited by hand may say "antagonist" or 2; EdgeTypeOf turns either
  // into the same value.
  Any Type;
};
ZARVO_RECORD(CardEdgeIn, "memory", ZARVO_FIELD(To, "To", R"(json:"to")"), ZARVO_FIELD(Type, "Type", R"(json:"type")"));

struct ManifestNode {
  std::string ID;
  // The layer is kept beside the id because both go into DocumentName. Without it a card could not
  // be found from the manifest alone, nor could the old card of a node that has since changed
  // layer.
  std::string Layer;
};
ZARVO_RECORD(ManifestNode, "memory", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(Layer, "Layer", R"(json:"layer")"));

struct Manifest {
  // Stays 0 when the JSON has no version, and 0 does not equal kManifestVersion, so such a
  // manifest is refused on restore.
  std::int64_t Version = 0;
  std::int64_t TickCount = 0;
  std::vector<ManifestNode> Nodes;
};
ZARVO_RECORD(Manifest, "memory", ZARVO_FIELD(Version, "Version", R"(json:"version")"),
             ZARVO_FIELD(TickCount, "TickCount", R"(json:"tick_count")"),
             ZARVO_FIELD(Nodes, "Nodes", R"(json:"nodes")"));

// One snapshot node; `TypeValue` is a name when written and a name or a
// number when read.
struct SnapshotNode {
  // Snapshot fills this struct by position, so the order of the fields matters. A new field has to
  // be added here, in the ZARVO_RECORD list below, in Snapshot and in Restore, or it is lost on
  // the way through.
  std::string ID;
  Any TypeValue;
  std::string Label;
  std::string Head;
  std::int64_t Tokens = 0;
  double Energy = 0;
  double BaseEnergy = 0;
  double MinEnergy = 0;
  Time CreatedAt;
  Time AccessedAt;
  std::int64_t LastAccessTick = 0;
  bool MarkDeath = false;
  bool Protected = false;
};
ZARVO_RECORD(SnapshotNode, "memory", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(TypeValue, "Type", R"(json:"type")"), ZARVO_FIELD(Label, "Label", R"(json:"label")"),
             ZARVO_FIELD(Head, "Head", R"(json:"head")"), ZARVO_FIELD(Tokens, "Tokens", R"(json:"tokens")"),
             ZARVO_FIELD(Energy, "Energy", R"(json:"energy")"),
             ZARVO_FIELD(BaseEnergy, "BaseEnergy", R"(json:"base_energy")"),
             ZARVO_FIELD(MinEnergy, "MinEnergy", R"(json:"min_energy")"),
             ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"created_at")"),
             ZARVO_FIELD(AccessedAt, "AccessedAt", R"(json:"accessed_at")"),
             ZARVO_FIELD(LastAccessTick, "LastAccessTick", R"(json:"last_access_tick")"),
             ZARVO_FIELD(MarkDeath, "MarkDeath", R"(json:"mark_death")"),
             ZARVO_FIELD(Protected, "Protected", R"(json:"protected")"));

struct SnapshotEdge {
  // Unlike a card edge, a snapshot edge names both ends, because the edges stand in one list apart
  // from the nodes.
  std::string From;
  std::string To;
  Any TypeValue;
};
ZARVO_RECORD(SnapshotEdge, "memory", ZARVO_FIELD(From, "From", R"(json:"from")"), ZARVO_FIELD(To, "To", R"(json:"to")"),
             ZARVO_FIELD(TypeValue, "Type", R"(json:"type")"));

struct SnapshotData {
  std::vector<SnapshotNode> Nodes;
  std::vector<SnapshotEdge> Edges;
  std::int64_t TickCount = 0;
};
ZARVO_RECORD(SnapshotData, "memory", ZARVO_FIELD(Nodes, "Nodes", R"(json:"nodes")"),
             ZARVO_FIELD(Edges, "Edges", R"(json:"edges")"),
             ZARVO_FIELD(TickCount, "TickCount", R"(json:"tick_count")"));

// A layer or edge type read from JSON: a number is truncated and taken as
// the value; of the strings only the two names given map to 1 and 2; every
// other value is 0.
std::int64_t TypeValueOf(const Any& v, std::string_view name1, std::string_view name2) {
  if (const double* d = v.Get<double>()) {
    // Casting a double that does not fit into int64 is undefined behaviour, so the limit sits just
    // under 2^63, about 9.22e18. NaN, infinities and larger magnitudes give 0. The cast drops the
    // fraction: 2.9 becomes 2.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    return 0;
  }
  if (const std::string* s = v.Get<std::string>()) {
    if (*s == name1) return 1;
    if (*s == name2) return 2;
  }
  return 0;
}

// 0 is the session layer here and the peer type below, so an unknown name, null or any other kind
// of value ends up as one of those two instead of as an error.
NodeType NodeTypeOf(const Any& v) { return static_cast<NodeType>(TypeValueOf(v, "experience", "ontology")); }
EdgeType EdgeTypeOf(const Any& v) { return static_cast<EdgeType>(TypeValueOf(v, "cross", "antagonist")); }

// Number texts ----------------------------------------------------------------

// The shortest digits that read back as the same double, plain while the
// decimal exponent lies in -4..5, else in exponent form with a sign and at
// least two exponent digits.
std::string FormatFloat(double v) {
  // These spellings can be read back: std::from_chars accepts inf and nan in any letter case, and
  // ParseFloat strips the leading plus that from_chars would refuse.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars writes the shortest text that reads back to the same
  // value. The scientific form comes first because its exponent decides which form is returned.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exp = 0;
  const auto e = text.find('e');
  // In scientific form a sign always follows the e, so the digits start two characters after it.
  // For 1e-05 this reads 05 as 5, and the next line makes it -5.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);  // digits after the sign
  if (text[e + 1] == '-') exp = -exp;
  // The fixed form overwrites the buffer that text points into, so text must not be used after
  // this call. 123456 has exponent 5 and stays plain, while 1000000 has exponent 6 and is returned
  // as 1e+06. Within this range the fixed text fits easily into 64 characters.
  if (v == 0 || (exp >= -4 && exp < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return std::string(text);
}

Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars does not accept a plus sign, so one is removed here: "+3" parses as 3.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The sign comparison catches "+-3": once the plus is gone the digits start with a minus but the
  // input did not. Comparing ptr with the end refuses trailing characters such as "3x". An empty
  // input fails too, which is how DecodeCard notices a missing tokens key.
  if (digits.empty() || digits.starts_with('-') != s.starts_with('-') || ec != std::errc() ||
      ptr != digits.data() + digits.size()) {
    return Fail(Errorf("strconv.ParseInt: parsing {}: {}", zarvo::base::Quote(s),
                       ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed. A value outside the range of a double is reported as an error
  // and not turned into infinity or zero.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: {}", zarvo::base::Quote(s),
                       ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  // The match is exact, so mixed spellings such as "tRUE" and text with spaces around it are
  // refused.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail(Errorf("strconv.ParseBool: parsing {}: invalid syntax", zarvo::base::Quote(s)));
}

// Cards -------------------------------------------------------------------------

// The characters a card's file name cannot carry on every file system.
constexpr std::array<bool, 256> kReplaced = [] {
  std::array<bool, 256> t{};
  // The index must be an unsigned char, here and in DocumentName: a plain char may be signed, and
  // a byte above 127 would then give a negative index.
  for (unsigned char c : std::string_view(":<>\"\\|?*")) t[c] = true;
  return t;
}();

// Builds the name under which a card is saved, loaded and deleted. Those paths must agree, so
// changing this mapping separates manifests from cards already stored. The id "a:b" in layer
// session gives "session/a_b"; the true id stays readable in the card and the manifest.
std::string DocumentName(std::string_view id, std::string_view layer) {
  std::string name(layer);
  name.push_back('/');
  for (char c : id) name.push_back(kReplaced[static_cast<unsigned char>(c)] ? '_' : c);
  return name;
}

void AppendJSONString(std::string& out, std::string_view s) { zarvo::base::AppendJSONQuoted(out, s); }

// Writes a node and its outgoing edges as one card. Each front matter value must stay on a single
// line, because DecodeCard splits that part at line feeds and ends it at the first closing fence.
// It fails only when the edges cannot be marshalled.
Result<std::string> RenderCard(const Node& n, const std::vector<CardEdgeOut>& edges) {
  auto edges_json = zarvo::transport::MarshalJSON(edges);
  if (!edges_json) return Fail(edges_json.error());
  // A line break in the id would start a new front matter line. The id is changed in a copy, so
  // the card may carry a different id from the manifest, and RestoreDadavaves then skips it.
  std::string id = n.ID;
  std::replace(id.begin(), id.end(), '\n', ' ');
  std::replace(id.begin(), id.end(), '\r', ' ');
  std::string out;
  // Room for the label twice, the head, the edges and the fixed keys. It is only an estimate that
  // saves reallocations; escaping may make the text longer.
  out.reserve(n.Label.size() * 2 + n.Head.size() + edges_json->size() + 320);
  out += kFence;
  fmt::format_to(std::back_inserter(out),
                 "id: {}\nlayer: {}\ntokens: {}\nenergy: {}\nbase_energy: {}\nmin_energy: {}\n"
                 "created_at: {}\naccessed_at: {}\nlast_access_tick: {}\nmarked_for_death: {}\n"
                 "protected: {}\n",
                 id, NodeTypeName(n.Type), n.Tokens, FormatFloat(n.Energy), FormatFloat(n.BaseEnergy),
                 FormatFloat(n.MinEnergy), n.CreatedAt.FormatRFC3339Nano(), n.AccessedAt.FormatRFC3339Nano(),
                 n.LastAccessTick, n.MarkDeath, n.Protected);
  out += "head_json: ";
  // Quoting turns line feeds into \n escapes, so a head or label that contains a fence line cannot
  // end the front matter early.
  AppendJSONString(out, n.Head);
  out += "\nlabel_json: ";
  AppendJSONString(out, n.Label);
  out += "\nedges: ";
  out += *edges_json;
  out += "\n";
  out += kFence;
  // The raw label comes after the closing fence and may hold any text. Exactly one line feed is
  // added after it, and DecodeCard removes exactly one.
  out += n.Label;
  out += "\n";
  return out;
}

struct DecodedCard {
  Node node;
  std::vector<Edge> edges;
};

// Reads a card back into a node and its edges. Layer, tokens, energy, both times, marked_for_death
// and edges are required, and the card fails when one is missing or malformed. Nothing is checked
// against a manifest here; RestoreDadavaves does that.
Result<DecodedCard> DecodeCard(std::string_view text) {
  if (!text.starts_with(kFence)) return Fail(std::string(kMissingFrontmatter));
  std::string_view rest = text.substr(kFence.size());
  // The first match is the right one even when the label contains a line of three dashes, because
  // the raw label comes after the closing fence.
  const auto cut = rest.find(kClosingFence);
  if (cut == std::string_view::npos) return Fail(std::string(kUnterminatedFrontmatter));
  std::string_view front = rest.substr(0, cut);
  std::string_view body = rest.substr(cut + kClosingFence.size());

  // Keys and values are views into text, so they are valid only while the caller's text is.
  std::map<std::string_view, std::string_view> kv;
  while (!front.empty()) {
    const auto nl = front.find('\n');
    std::string_view line = front.substr(0, nl);
    front = nl == std::string_view::npos ? std::string_view() : front.substr(nl + 1);
    // Splitting at the first separator lets a value contain ": " itself. Lines without a separator
    // are ignored, and when a key appears twice the later line wins.
    const auto sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    kv.insert_or_assign(line.substr(0, sep), line.substr(sep + 2));
  }
  auto value = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  };
  // A missing key becomes an empty text, which the number and bool parsers below refuse. That
  // makes a required key and a well-formed one the same check.
  auto or_empty = [&](std::string_view key) { return value(key).value_or(std::string_view()); };

  DecodedCard card;
  Node& n = card.node;
  const std::string_view layer = or_empty("layer");
  if (layer == NodeTypeName(NodeType::kSession)) {
    n.Type = NodeType::kSession;
  } else if (layer == NodeTypeName(NodeType::kExperience)) {
    n.Type = NodeType::kExperience;
  } else if (layer == NodeTypeName(NodeType::kOntology)) {
    n.Type = NodeType::kOntology;
  } else {
    return Fail(Errorf(kFmtUnknownLayer, zarvo::base::Quote(layer)));
  }
  auto tokens = ParseInt(or_empty("tokens"));
  if (!tokens) return Fail(tokens.error());
  n.Tokens = *tokens;
  auto energy = ParseFloat(or_empty("energy"));
  if (!energy) return Fail(energy.error());
  n.Energy = *energy;
  auto created = Time::ParseRFC3339(or_empty("created_at"));
  if (!created) return Fail(created.error());
  n.CreatedAt = *created;
  auto accessed = Time::ParseRFC3339(or_empty("accessed_at"));
  if (!accessed) return Fail(accessed.error());
  n.AccessedAt = *accessed;
  auto marked = ParseBool(or_empty("marked_for_death"));
  if (!marked) return Fail(marked.error());
  n.MarkDeath = *marked;
  // The optional keys fall back to zero values when missing or malformed.
  if (auto v = value("protected")) n.Protected = ParseBool(*v).value_or(false);
  if (auto v = value("last_access_tick")) n.LastAccessTick = ParseInt(*v).value_or(0);
  if (auto v = value("base_energy")) n.BaseEnergy = ParseFloat(*v).value_or(0);
  if (auto v = value("min_energy")) n.MinEnergy = ParseFloat(*v).value_or(0);
  std::vector<CardEdgeIn> edges;
  // Edges are required, so a card without this line fails to decode even if the node has no edges;
  // RenderCard writes [] in that case.
  if (auto st = zarvo::transport::UnmarshalJSON(or_empty("edges"), edges); !st) return Fail(st.error());
  // A plain head key is accepted for cards without head_json. When head_json is present it
  // replaces this value, and if it is malformed the whole card fails.
  n.Head = std::string(or_empty("head"));
  if (auto v = value("head_json")) {
    std::string head;
    if (auto st = zarvo::transport::UnmarshalJSON(*v, head); !st) return Fail(st.error());
    n.Head = std::move(head);
  }
  std::string_view label = body;
  if (label.ends_with('\n')) label.remove_suffix(1);
  n.Label = std::string(label);
  // The body was taken first and stays when label_json is missing or does not parse. When it does
  // parse it wins, so an edit to the body alone has no effect on a restored node.
  if (auto v = value("label_json")) {
    std::string escaped;
    if (zarvo::transport::UnmarshalJSON(*v, escaped)) n.Label = std::move(escaped);
  }
  n.ID = std::string(or_empty("id"));
  card.edges.reserve(edges.size());
  // Must follow the assignment of n.ID, which becomes the source of each edge.
  for (CardEdgeIn& e : edges) card.edges.push_back({n.ID, std::move(e.To), EdgeTypeOf(e.Type)});
  return card;
}

Result<Manifest> ParseManifest(std::string_view json) {
  Manifest m;
  if (auto st = zarvo::transport::UnmarshalJSON(json, m); !st) return Fail(st.error());
  return m;
}

}  // namespace

// Saves a card for each node, then deletes outdated ones, then returns the manifest. Saving comes
// first so that a failed save deletes nothing and the cards named by the caller's earlier manifest
// are not swept away. The shared lock is held throughout, store calls included, so a change to the
// graph waits until the checkpoint is done.
Result<std::string> MemoryGraph::CheckpointDadavaves(persist::Persist& store,
                                                     std::string_view previous_manifest) const {
  std::shared_lock lock(mu_);
  Manifest manifest;
  manifest.Version = kManifestVersion;
  manifest.TickCount = tick_count_;
  manifest.Nodes.reserve(nodes_.size());
  // Each node's outgoing edges, in list order.
  std::map<std::string_view, std::vector<CardEdgeOut>> outgoing;
  // The map keys are views into edges_, which cannot change while the lock is held.
  for (const Edge& e : edges_) outgoing[e.From].push_back({e.To, std::string(EdgeTypeName(e.Type))});
  std::map<std::string, std::string> files;
  static const std::vector<CardEdgeOut> kNoEdges;
  for (const auto& [id, n] : nodes_) {
    const std::string_view layer = NodeTypeName(n.Type);
    manifest.Nodes.push_back({id, std::string(layer)});
    auto it = outgoing.find(id);
    auto card = RenderCard(n, it == outgoing.end() ? kNoEdges : it->second);
    if (!card) return Fail(card.error());
    files.insert_or_assign(DocumentName(id, layer), std::move(*card));
  }

  // The names are views into the keys of files. The texts are moved out, but the keys stay in
  // place, and the sweep below still needs them.
  std::vector<std::pair<std::string_view, persist::Markdown>> docs;
  docs.reserve(files.size());
  for (auto& [name, text] : files) docs.emplace_back(name, persist::Markdown{std::move(text)});
  // A store that saves in batches (the Markdown store) waits for the disk
  // once for every card rather than once per card. When the batch fails the
  // cards are saved again one by one, which is safe whatever the batch left
  // and names the card the store refuses.
  bool saved = false;
  if (auto* saver = persist::As<persist::Saver>(store)) {
    std::vector<persist::Doc> batch;
    batch.reserve(docs.size());
    for (const auto& [name, doc] : docs) batch.push_back(persist::Doc::Of(std::string(name), doc));
    saved = saver->SaveAll(batch).has_value();
  }
  if (!saved) {
    for (const auto& [name, doc] : docs) {
      if (auto st = store.Save(name, doc); !st) return Fail(Wrapf(st.error(), kFmtCheckpointSave, name, st.error()));
    }
  }

  auto remove = [&](const std::string& name) -> Status {
    // A name that was just written is kept, whichever list it came from. After a node moves from
    // session to experience, "session/s" is no longer in files and is deleted, while
    // "experience/s" stays.
    if (files.contains(name)) return {};
    if (auto st = store.Delete(name); !st) return Fail(Wrapf(st.error(), kFmtCheckpointDelete, name, st.error()));
    return {};
  };
  // A store that can list loses every listed document that is not a current card, whoever wrote
  // it, so it must hold nothing else. Other stores lose only what the previous manifest names; if
  // that does not parse, nothing is swept.
  if (auto* lister = persist::As<persist::Lister>(store)) {
    auto names = lister->List("");
    if (!names) return Fail(Wrapf(names.error(), kFmtCheckpointSweep, names.error()));
    for (const std::string& name : *names) {
      if (auto st = remove(name); !st) return Fail(st.error());
    }
  } else if (auto previous = ParseManifest(previous_manifest)) {
    for (const ManifestNode& entry : previous->Nodes) {
      if (auto st = remove(DocumentName(entry.ID, entry.Layer)); !st) return Fail(st.error());
    }
  }
  return zarvo::transport::MarshalJSON(manifest);
}

// Replaces the graph with the cards the manifest names. A manifest that does not parse or has
// another version leaves the graph as it was. A single bad card is no error: it is left out and
// the call still succeeds, so the result may hold fewer nodes than the manifest.
Status MemoryGraph::RestoreDadavaves(persist::Persist& store, std::string_view manifest_json) {
  auto manifest = ParseManifest(manifest_json);
  if (!manifest) return Fail(Wrapf(manifest.error(), kFmtManifest, manifest.error()));
  if (manifest->Version != kManifestVersion) return Fail(Errorf(kFmtManifestVersion, manifest->Version));

  // Cards are read without the lock; the graph changes only in the swap.
  NodeTable nodes;
  std::vector<Edge> edges;
  persist::Markdown doc;
  for (const ManifestNode& entry : manifest->Nodes) {
    // The document is reused for each card, so the previous text is cleared before the next load.
    doc.Raw.clear();
    if (!store.Load(DocumentName(entry.ID, entry.Layer), doc)) continue;
    auto card = DecodeCard(doc.Raw);
    // The card must agree with the entry that led to it. This leaves out a card whose id or layer
    // was changed, or whose id had line breaks replaced when it was written.
    if (!card || card->node.ID != entry.ID || NodeTypeName(card->node.Type) != entry.Layer) continue;
    // The id is copied out first because the node that holds it is moved in the next statement.
    NodeID id = card->node.ID;
    nodes.insert_or_assign(std::move(id), std::move(card->node));
    for (Edge& e : card->edges) edges.push_back(std::move(e));
  }
  // Nodes, edges and tick count change under one exclusive lock, so a reader that takes the lock
  // never sees new nodes with old edges.
  std::unique_lock lock(mu_);
  nodes_ = std::move(nodes);
  edges_ = std::move(edges);
  tick_count_ = manifest->TickCount;
  return {};
}

// Deletes the named cards first and then, if the store can list, whatever else it holds. An
// unreadable manifest or one of another version counts as nothing to do. The first delete that
// fails ends the call, and cards deleted before it stay deleted.
Status DeleteDadavaves(persist::Persist& store, std::string_view manifest_json) {
  auto manifest = ParseManifest(manifest_json);
  if (!manifest || manifest->Version != kManifestVersion) return {};
  for (const ManifestNode& entry : manifest->Nodes) {
    if (auto st = store.Delete(DocumentName(entry.ID, entry.Layer)); !st) return st;
  }
  if (auto* lister = persist::As<persist::Lister>(store)) {
    auto names = lister->List("");
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      if (auto st = store.Delete(name); !st) return st;
    }
  }
  return {};
}

// Renders the whole graph in an order that does not depend on how edges were added, so equal
// content gives equal text. Cards differ here: they keep the edges of a node in list order.
Result<std::string> MemoryGraph::Snapshot() const {
  std::shared_lock lock(mu_);
  SnapshotData data;
  data.TickCount = tick_count_;
  data.Nodes.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) {  // the table is ordered by id
    data.Nodes.push_back({n.ID, std::string(NodeTypeName(n.Type)), n.Label, n.Head, n.Tokens, n.Energy, n.BaseEnergy,
                          n.MinEnergy, n.CreatedAt, n.AccessedAt, n.LastAccessTick, n.MarkDeath, n.Protected});
  }
  // Pointers are sorted instead of edges, which leaves edges_ untouched in this const method and
  // avoids copying strings twice.
  std::vector<const Edge*> edges;
  edges.reserve(edges_.size());
  for (const Edge& e : edges_) edges.push_back(&e);
  std::stable_sort(edges.begin(), edges.end(), [](const Edge* a, const Edge* b) {
    if (a->From != b->From) return a->From < b->From;
    if (a->To != b->To) return a->To < b->To;
    // Types compare by value, so between the same two nodes peer (0) comes before cross (1) and
    // antagonist (2).
    return a->Type < b->Type;
  });
  data.Edges.reserve(edges.size());
  for (const Edge* e : edges) data.Edges.push_back({e->From, e->To, std::string(EdgeTypeName(e->Type))});
  return zarvo::transport::MarshalJSON(data);
}

// Replaces the graph with a snapshot. Everything is parsed and built before the lock is taken, so
// a parse error leaves the old graph in place. Edges are not checked against the nodes.
Status MemoryGraph::Restore(std::string_view snapshot) {
  SnapshotData data;
  if (auto st = zarvo::transport::UnmarshalJSON(snapshot, data); !st) {
    return Fail(Wrapf(st.error(), kFmtRestore, st.error()));
  }
  NodeTable nodes;
  for (SnapshotNode& s : data.Nodes) {
    // The id is copied here, not moved, because it is still needed as the table key below. The
    // values follow the field order of Node.
    Node n{s.ID,
           NodeTypeOf(s.TypeValue),
           std::move(s.Label),
           std::move(s.Head),
           s.Tokens,
           s.Energy,
           s.BaseEnergy,
           s.MinEnergy,
           s.CreatedAt,
           s.AccessedAt,
           s.LastAccessTick,
           s.MarkDeath,
           s.Protected};
    // When two nodes share an id, the later one in the snapshot replaces the earlier.
    nodes.insert_or_assign(std::move(s.ID), std::move(n));
  }
  std::vector<Edge> edges;
  edges.reserve(data.Edges.size());
  for (SnapshotEdge& e : data.Edges) edges.push_back({std::move(e.From), std::move(e.To), EdgeTypeOf(e.TypeValue)});
  std::unique_lock lock(mu_);
  nodes_ = std::move(nodes);
  edges_ = std::move(edges);
  tick_count_ = data.TickCount;
  return {};
}

}  // namespace quillnest::agent::memory
