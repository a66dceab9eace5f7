// The schema-id manager: namespace blocks, static and dynamic schemas, and
// the manifest of the static ones.
#include "pkg/protocol/manager.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::protocol {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

ZARVO_RECORD_DEFINE(StaticSchemaEntry, "protocol", ZARVO_FIELD(ns, "Namespace", R"(json:"namespace")"),
                    ZARVO_FIELD(schema_id, "SchemaID", R"(json:"schemaId")"),
                    ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(object, "Object", R"(json:"object")"));
// ParseStaticFragment reads its input through these tags and those of StaticSchemaEntry, so
// changing one changes the JSON it accepts.
ZARVO_RECORD_DEFINE(StaticFragment, "protocol",
                    ZARVO_FIELD(namespace_offsets, "NamespaceOffsets", R"(json:"namespaceOffsets")"),
                    ZARVO_FIELD(schemas, "Schemas", R"(json:"schemas")"));

namespace {

// The manifest as the container imports it: the schemas and no callables
// (written as null).
struct ImportManifest {
  std::vector<zs::ManifestSchema> schemas;
  std::optional<std::vector<zs::ManifestCallable>> callables;
};
ZARVO_RECORD(ImportManifest, "protocol", ZARVO_FIELD(schemas, "Schemas", R"(json:"schemas")"),
             ZARVO_FIELD(callables, "Callables", R"(json:"callables")"));

// Gives the key used by static_ and dynamic_, such as "app.pingpong:Pong". KeyNamespace cuts at
// the first ":", so a name may contain one while a namespace is taken to have none.
std::string Key(std::string_view ns, std::string_view name) {
  std::string key;
  key.reserve(ns.size() + 1 + name.size());
  key.append(ns).append(":").append(name);
  return key;
}

// The namespace part of a key: everything before the first ":" (all of a
// key without one).
std::string_view KeyNamespace(std::string_view key) { return key.substr(0, key.find(':')); }

std::string Q(std::string_view s) { return zb::Quote(s); }

// `what` follows the word "reserved" directly, so the caller supplies the separator, as in "; use
// BindNamespace" or " and cannot be unregistered".
zb::Error ReservedNamespaceError(std::string_view ns, std::string_view what) {
  return zb::Error(fmt::format("namespace {} is reserved{}", Q(ns), what));
}

// These two are refused by the external calls: "system" is bound when the manager is built and
// "user" by RegisterUser.
bool IsReserved(std::string_view ns) { return ns == kSystemNamespace || ns == kUserNamespace; }

// offset + local id, or nothing when the sum does not fit in 64 bits.
std::optional<std::uint64_t> AddID(std::uint64_t offset, std::uint64_t local_id) {
  // Compares with the room that is left instead of adding first, since an unsigned sum would wrap
  // and look small. For local id 128 the largest offset accepted is 2^64 - 129.
  if (offset > std::numeric_limits<std::uint64_t>::max() - local_id) return std::nullopt;
  return offset + local_id;
}

// Takes the result of AddID as it is: a value when the sum fits but lies above kMaxWireID, empty
// when it overflowed.
zb::Error WireTooLarge(std::optional<std::uint64_t> wire) {
  // A sum past 64 bits is reported at the largest value it could have had.
  return zb::Error(fmt::format("wire schema id {} exceeds JS-safe maximum {}",
                               wire.value_or(std::numeric_limits<std::uint64_t>::max()), kMaxWireID));
}

// Any other text ranks 0, below "diagnostic", so a known visibility replaces it and it replaces
// none.
int VisibilityRank(std::string_view v) {
  if (v == "public") return 3;
  if (v == "admin") return 2;
  if (v == "diagnostic") return 1;
  return 0;
}

// `kept` widened with `other`: replaced only by a strictly higher rank.
void Widen(std::string& kept, const std::string& other) {
  // On equal ranks the text already kept stays.
  if (VisibilityRank(other) > VisibilityRank(kept)) kept = other;
}

}  // namespace

// Only decodes. Ids, offsets and duplicates are checked later, when NewShared builds a manager
// from the fragment.
zb::Result<StaticFragment> ParseStaticFragment(std::string_view json) {
  StaticFragment fragment;
  if (auto st = zarvo::transport::UnmarshalJSON(json, fragment); !st) return zb::Fail(st.error());
  return fragment;
}

// Accepts kMinLocalID through kLocalIDMask, both included. No schema may have id 0, because
// LookupLocal returns 0 for a name it does not find.
zb::Status ValidateLocalID(std::uint64_t id) {
  if (id == 0) return zb::Fail("schema id 0 is reserved");
  if (id < kMinLocalID) {
    return zb::Fail(fmt::format("local schemaId {} is reserved for builtin scalars, use id >= {}", id, kMinLocalID));
  }
  if (id > kLocalIDMask) {
    return zb::Fail(fmt::format("local schemaId {} exceeds local id mask 0x{:x}", id, kLocalIDMask));
  }
  return {};
}

ManagerOption WithLocalVersion(std::string version) {
  // The version is copied into the config and not moved, so one option can be applied to several
  // managers.
  return [version = std::move(version)](ManagerConfig& c) { c.local_version = version; };
}

// Copies the schemas, so the caller's vector may change or go away after the call. NewShared skips
// that copy.
zb::Result<std::shared_ptr<Manager>> Manager::New(const std::map<std::string, std::uint64_t>& offsets,
                                                  const std::vector<StaticSchemaEntry>& schemas,
                                                  const std::vector<ManagerOption>& options) {
  return NewShared(offsets, std::make_shared<const std::vector<StaticSchemaEntry>>(schemas), options);
}

// The lookup tables hold pointers into the shared vector, so its entries must not change or move
// while the manager lives. An error returns early and the half-built manager is dropped with it.
zb::Result<std::shared_ptr<Manager>> Manager::NewShared(const std::map<std::string, std::uint64_t>& offsets,
                                                        std::shared_ptr<const std::vector<StaticSchemaEntry>> shared,
                                                        const std::vector<ManagerOption>& options) {
  const std::vector<StaticSchemaEntry>& schemas = *shared;
  ManagerConfig config;
  for (const ManagerOption& option : options) {
    if (option) option(config);
  }
  std::shared_ptr<Manager> m(new Manager(std::move(config)));
  // Not shared yet: the tables are filled without the lock.
  for (const auto& [ns, offset] : offsets) {
    if (ns.empty()) return zb::Fail("namespace offset cannot be empty");
    m->offsets_.emplace(ns, offset);
  }
  // Binding fails if the given offsets already put another namespace at 0.
  if (!m->offsets_.contains(kSystemNamespace)) {
    if (auto st = m->BindNamespaceLocked(kSystemNamespace, 0); !st) return zb::Fail(st.error());
  }
  m->static_.reserve(schemas.size());
  m->static_by_id_.reserve(schemas.size());
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const StaticSchemaEntry& e = schemas[i];
    const std::string where = fmt::format("schemas[{}] {}.{}", i, e.ns, e.name);
    if (auto st = ValidateLocalID(e.schema_id); !st) {
      return zb::Fail(zb::Error::Wrap(where + ": " + st.error().Text(), st.error()));
    }
    // No offset is allocated for a static schema: its namespace has to be among the given offsets,
    // or be "system".
    const std::uint64_t* offset = m->OffsetLocked(e.ns);
    if (offset == nullptr) return zb::Fail(fmt::format("{}: namespace {} has no offset declared", where, Q(e.ns)));
    const std::optional<std::uint64_t> wire = AddID(*offset, e.schema_id);
    if (!wire || *wire > kMaxWireID) {
      const zb::Error cause = WireTooLarge(wire);
      return zb::Fail(zb::Error::Wrap(where + ": " + cause.Text(), cause));
    }
    std::string key = Key(e.ns, e.name);
    // Checked before the insert because emplace would quietly keep the first entry and lose this
    // one.
    if (auto it = m->static_.find(key); it != m->static_.end()) {
      return zb::Fail(fmt::format("schema conflict: duplicate struct {} in namespace {} (ids {} and {})", Q(e.name),
                                  Q(e.ns), it->second->schema_id, e.schema_id));
    }
    // Catches two names with the same id in one namespace, and also different namespaces whose
    // sums meet. With offsets 0 and 100, local ids 300 and 200 both give wire id 300.
    if (auto it = m->static_by_id_.find(*wire); it != m->static_by_id_.end()) {
      return zb::Fail(fmt::format("schema conflict: wire id {0} (0x{0:x}) already used by {1}.{2} and {3}.{4}", *wire,
                                  it->second->ns, it->second->name, e.ns, e.name));
    }
    m->static_.emplace(std::move(key), &e);
    m->static_by_id_.emplace(*wire, &e);
  }
  // Keeps the entries alive for the pointers stored above. Moving the shared_ptr does not move the
  // vector, so they stay valid.
  m->static_entries_ = std::move(shared);
  return m;
}

// The pointer leads into offsets_, so it may be used only while mu_ is held or before the manager
// is shared; removing the namespace would leave it dangling.
const std::uint64_t* Manager::OffsetLocked(std::string_view ns) const {
  auto it = offsets_.find(ns);
  return it == offsets_.end() ? nullptr : &it->second;
}

bool Manager::HasSchemaLocked(std::string_view ns, std::string_view name) const {
  const std::string key = Key(ns, name);
  return static_.contains(key) || dynamic_.contains(key);
}

zb::Status Manager::BindNamespace(std::string_view ns, std::uint64_t offset) {
  if (ns.empty()) return zb::Fail("namespace cannot be empty");
  std::unique_lock lock(mu_);
  return BindNamespaceLocked(ns, offset);
}

// Keeps three rules: offsets are multiples of the step, a namespace has one offset, and an offset
// has one namespace. Binding the same pair again succeeds and changes nothing, so the register
// calls can bind each time. The caller holds mu_ exclusively.
zb::Status Manager::BindNamespaceLocked(std::string_view ns, std::uint64_t offset) {
  if (offset % kNamespaceOffsetStep != 0) {
    return zb::Fail(fmt::format("namespace {} offset 0x{:x} is not aligned to NamespaceOffsetStep 0x{:x}", Q(ns),
                                offset, kNamespaceOffsetStep));
  }
  // Has to come before the collision loop, where a namespace bound again to its own offset would
  // be reported as colliding with itself.
  if (const std::uint64_t* bound = OffsetLocked(ns)) {
    if (*bound == offset) return {};
    return zb::Fail(
        fmt::format("namespace {} already has offset 0x{:x}, cannot rebind to 0x{:x}", Q(ns), *bound, offset));
  }
  for (const auto& [other, other_offset] : offsets_) {
    if (other_offset == offset) {
      return zb::Fail(fmt::format("schema conflict: namespace {} offset 0x{:x} collides with namespace {}", Q(ns),
                                  offset, Q(other)));
    }
  }
  offsets_.emplace(std::string(ns), offset);
  return {};
}

zb::Status Manager::BindNamespaceByIndex(std::string_view ns, std::uint64_t index) {
  // Wraps like any unsigned 64-bit product; the binding checks still apply.
  const std::uint64_t offset = index * kNamespaceOffsetStep;
  // Offset 0 is kept for "system". Testing the product and not the index also catches an index
  // whose product wraps round to 0.
  if (offset == 0 && ns != kSystemNamespace) {
    return zb::Fail(
        fmt::format("namespace {} cannot bind to offset 0; only {} uses offset 0", Q(ns), Q(kSystemNamespace)));
  }
  return BindNamespace(ns, offset);
}

// Picks the lowest free index, so offsets released by UnregisterExternal are given out again and a
// namespace may come back at a different one. Nothing is reserved here: the caller must bind the
// offset before releasing mu_, or a second caller could get the same one.
zb::Result<std::uint64_t> Manager::AllocExternalOffsetLocked() const {
  std::unordered_set<std::uint64_t> used;
  for (const auto& [ns, offset] : offsets_) used.insert(offset);
  // The largest index whose product still fits in 64 bits, so the multiplication in the loop
  // cannot wrap.
  constexpr std::uint64_t kLastIndex = std::numeric_limits<std::uint64_t>::max() / kNamespaceOffsetStep;
  for (std::uint64_t k = kFirstExternalNamespaceIndex; k <= kLastIndex; ++k) {
    const std::uint64_t offset = k * kNamespaceOffsetStep;
    if (!used.contains(offset)) return offset;
  }
  return zb::Fail("no external namespace offsets available");
}

zb::Status Manager::RegisterDynamic(std::string_view ns, const std::map<std::string, std::uint64_t>& schemas) {
  std::unique_lock lock(mu_);
  return RegisterDynamicLocked(ns, schemas);
}

// Records either all the schemas or none. The namespace must be bound first, and that binding
// stays when a schema is refused, since the undo covers just the two dynamic tables. An empty map
// succeeds. The caller holds mu_ exclusively.
zb::Status Manager::RegisterDynamicLocked(std::string_view ns, const std::map<std::string, std::uint64_t>& schemas) {
  const std::uint64_t* offset = OffsetLocked(ns);
  if (offset == nullptr) return zb::Fail(fmt::format("namespace {} is not bound", Q(ns)));
  // What this call recorded, removed again if a later schema fails.
  std::vector<std::pair<std::string, std::uint64_t>> added;
  // Sees `added` by reference, so it undoes what was recorded up to the moment of failure, and
  // clears both tables together so that neither keeps an entry the other has lost.
  auto fail = [&](zb::Error e) -> zb::Status {
    for (const auto& [key, wire] : added) {
      dynamic_.erase(key);
      dynamic_by_id_.erase(wire);
    }
    return zb::Fail(std::move(e));
  };
  for (const auto& [name, local_id] : schemas) {
    if (auto st = ValidateLocalID(local_id); !st) {
      return fail(zb::Error::Wrap(
          fmt::format("dynamic schema {} in namespace {}: {}", Q(name), Q(ns), st.error().Text()), st.error()));
    }
    std::string key = Key(ns, name);
    // A static schema cannot be replaced or hidden by a dynamic one of the same name in its
    // namespace.
    if (static_.contains(key)) {
      return fail(zb::Error(fmt::format("schema conflict: duplicate struct {} in namespace {}", Q(name), Q(ns))));
    }
    if (auto it = dynamic_.find(key); it != dynamic_.end()) {
      return fail(zb::Error(fmt::format("schema conflict: duplicate dynamic struct {} in namespace {} (ids {} and {})",
                                        Q(name), Q(ns), it->second, local_id)));
    }
    const std::optional<std::uint64_t> sum = AddID(*offset, local_id);
    if (!sum) return fail(WireTooLarge(sum));
    const std::uint64_t wire = *sum;
    if (auto it = static_by_id_.find(wire); it != static_by_id_.end()) {
      return fail(zb::Error(fmt::format("schema conflict: wire id 0x{:x} already used by static {}.{}", wire,
                                        it->second->ns, it->second->name)));
    }
    // Catches two names sharing a local id. At offset 0x400000, {"A": 200, "B": 200} records A at
    // wire id 4194504; B then hits that id, and A is taken out again.
    if (auto it = dynamic_by_id_.find(wire); it != dynamic_by_id_.end()) {
      return fail(zb::Error(fmt::format("schema conflict: wire id 0x{:x} already used by dynamic {}.{}", wire,
                                        it->second.ns, it->second.name)));
    }
    dynamic_.emplace(key, local_id);
    dynamic_by_id_.emplace(wire, DynamicEntry{std::string(ns), name, local_id});
    // The key is moved last, after dynamic_ has taken its own copy.
    added.emplace_back(std::move(key), wire);
  }
  return {};
}

// A repeated call finds the binding in place and adds to the same block. Binding and registering
// lock separately, and the binding stays if the schemas are refused.
zb::Status Manager::RegisterUser(const std::map<std::string, std::uint64_t>& schemas) {
  if (auto st = BindNamespaceByIndex(kUserNamespace, kUserNamespaceIndex); !st) return st;
  return RegisterDynamic(kUserNamespace, schemas);
}

zb::Status Manager::RegisterExternal(std::string_view ns, const std::map<std::string, std::uint64_t>& schemas) {
  if (ns.empty()) return zb::Fail("namespace cannot be empty");
  if (IsReserved(ns)) return zb::Fail(ReservedNamespaceError(ns, "; use BindNamespace or RegisterUser"));
  // One lock covers choosing the offset, binding it and adding the schemas, so no other call can
  // take the offset in between. A namespace that is already bound keeps its offset and gains the
  // new schemas.
  std::unique_lock lock(mu_);
  std::uint64_t offset = 0;
  if (const std::uint64_t* bound = OffsetLocked(ns)) {
    offset = *bound;
  } else {
    zb::Result<std::uint64_t> fresh = AllocExternalOffsetLocked();
    if (!fresh) return zb::Fail(fresh.error());
    offset = *fresh;
  }
  if (auto st = BindNamespaceLocked(ns, offset); !st) return st;
  return RegisterDynamicLocked(ns, schemas);
}

// An offset different from the one already bound is refused; the namespace is not moved.
zb::Status Manager::RegisterExternalWithOffset(std::string_view ns, std::uint64_t offset,
                                               const std::map<std::string, std::uint64_t>& schemas) {
  if (ns.empty()) return zb::Fail("namespace cannot be empty");
  if (IsReserved(ns)) return zb::Fail(ReservedNamespaceError(ns, "; use BindNamespace or RegisterUser"));
  if (offset == 0) {
    return zb::Fail(
        fmt::format("external namespace {} cannot use offset 0 (reserved for {})", Q(ns), Q(kSystemNamespace)));
  }
  std::unique_lock lock(mu_);
  if (auto st = BindNamespaceLocked(ns, offset); !st) return st;
  return RegisterDynamicLocked(ns, schemas);
}

// Undoes RegisterExternal, and succeeds without a change when the namespace is not bound, so it
// can be repeated. The names and the offset are free for use afterwards.
zb::Status Manager::UnregisterExternal(std::string_view ns) {
  if (ns.empty()) return zb::Fail("namespace cannot be empty");
  if (IsReserved(ns)) return zb::Fail(ReservedNamespaceError(ns, " and cannot be unregistered"));
  std::unique_lock lock(mu_);
  auto bound = offsets_.find(ns);
  if (bound == offsets_.end()) return {};
  const std::uint64_t offset = bound->second;
  for (auto it = dynamic_.begin(); it != dynamic_.end();) {
    if (KeyNamespace(it->first) == ns) {
      // dynamic_ stores local ids, so the key for dynamic_by_id_ is computed again from the
      // offset. It has to go together with the name, or the wire id would stay taken.
      if (auto wire = AddID(offset, it->second)) dynamic_by_id_.erase(*wire);
      it = dynamic_.erase(it);
    } else {
      ++it;
    }
  }
  offsets_.erase(bound);
  return {};
}

// Checks the range and the namespace but not whether a schema has this id, so any valid local id
// in a bound namespace gets an answer. The caller holds mu_, shared or exclusive.
zb::Result<std::uint64_t> Manager::WireIDLocked(std::string_view ns, std::uint64_t local_id) const {
  if (auto st = ValidateLocalID(local_id); !st) return zb::Fail(st.error());
  const std::uint64_t* offset = OffsetLocked(ns);
  if (offset == nullptr) return zb::Fail(fmt::format("unknown namespace {}", Q(ns)));
  const std::optional<std::uint64_t> wire = AddID(*offset, local_id);
  if (!wire || *wire > kMaxWireID) return zb::Fail(WireTooLarge(wire));
  return *wire;
}

zb::Result<std::uint64_t> Manager::WireID(std::string_view ns, std::uint64_t local_id) const {
  std::shared_lock lock(mu_);
  return WireIDLocked(ns, local_id);
}

// Tries exact matches first, static and then dynamic, because those entries record their owner.
// Only then does it go by the block the id falls in, which answers for ids in a bound namespace
// that no schema uses.
zb::Result<ResolvedID> Manager::Resolve(std::uint64_t wire_id) const {
  if (wire_id < kMinLocalID) return zb::Fail(fmt::format("wire id {} is in the reserved builtin range", wire_id));
  std::shared_lock lock(mu_);
  if (auto it = static_by_id_.find(wire_id); it != static_by_id_.end()) {
    const std::uint64_t* offset = OffsetLocked(it->second->ns);
    return ResolvedID{it->second->ns, wire_id - (offset ? *offset : 0)};
  }
  if (auto it = dynamic_by_id_.find(wire_id); it != dynamic_by_id_.end()) {
    return ResolvedID{it->second.ns, it->second.local_id};
  }
  const std::uint64_t block = wire_id & ~kLocalIDMask;
  for (const auto& [ns, offset] : offsets_) {
    // "system" is passed over, so an id in its block that no schema has ends in the error below.
    if (ns != kSystemNamespace && offset == block) return ResolvedID{ns, wire_id & kLocalIDMask};
  }
  return zb::Fail(fmt::format("wire id {} is not registered", wire_id));
}

// Answers for one namespace instead of searching for the owner. Unlike Resolve, it also accepts an
// id in the block of "system" that no schema uses, as the range test at the end treats all
// namespaces alike.
zb::Result<std::uint64_t> Manager::ResolveWithNamespace(std::string_view ns, std::uint64_t wire_id) const {
  if (wire_id < kMinLocalID) return zb::Fail(fmt::format("wire id {} is in the reserved builtin range", wire_id));
  std::shared_lock lock(mu_);
  const std::uint64_t* offset = OffsetLocked(ns);
  if (auto it = static_by_id_.find(wire_id); it != static_by_id_.end() && it->second->ns == ns && offset) {
    return wire_id - *offset;
  }
  if (auto it = dynamic_by_id_.find(wire_id); it != dynamic_by_id_.end() && it->second.ns == ns) {
    return it->second.local_id;
  }
  // The lookups above can do without an offset, but the subtraction below cannot, so an unbound
  // namespace has to be turned away here.
  if (offset == nullptr) return zb::Fail(fmt::format("unknown namespace {}", Q(ns)));
  const std::uint64_t d = wire_id - *offset;  // a wire id below the offset wraps far past the block
  // One comparison covers both ends of the block. With offset 0x400000, wire id 0x3fffff gives d =
  // 2^64 - 1, far above the mask.
  if (d <= kLocalIDMask) return d;
  return zb::Fail(
      fmt::format("wire id 0x{:x} does not belong to namespace {} (offset 0x{:x})", wire_id, Q(ns), *offset));
}

// Returns 0 for an unknown name, which no schema can have as its id. The order of the two tables
// does not affect the result, since registering refuses a dynamic name that is already static.
std::uint64_t Manager::LookupLocal(std::string_view ns, std::string_view name) const {
  const std::string key = Key(ns, name);
  std::shared_lock lock(mu_);
  if (auto it = static_.find(key); it != static_.end()) return it->second->schema_id;
  if (auto it = dynamic_.find(key); it != dynamic_.end()) return it->second;
  return 0;
}

std::uint64_t Manager::LookupLocalSystem(std::string_view name) const { return LookupLocal(kSystemNamespace, name); }

// Exports the static schemas alone; dynamic ones are left out. Entries are copied under the shared
// lock, then sorted and encoded after it is released, so writers do not wait for the encoding.
zb::Result<std::string> Manager::ToManifestImportJSON() const {
  ImportManifest manifest;
  {
    std::shared_lock lock(mu_);
    manifest.schemas.reserve(static_by_id_.size());
    for (const auto& [wire, entry] : static_by_id_) {
      zs::ManifestSchema s;
      s.ns = entry->ns;
      // The manifest carries the wire id, offset included, and not the entry's local id.
      s.schema_id = wire;
      s.name = entry->name;
      s.visibility = "public";
      s.object = entry->object;
      manifest.schemas.push_back(std::move(s));
    }
  }
  // The table is walked in no useful order. Sorting by namespace and then by wire id, which is
  // unique, gives the same text for the same schemas.
  std::sort(manifest.schemas.begin(), manifest.schemas.end(),
            [](const auto& a, const auto& b) { return a.ns != b.ns ? a.ns < b.ns : a.schema_id < b.schema_id; });
  return zarvo::transport::MarshalJSON(manifest);
}

// Leaves one entry per id and per name, all in "system". For a repeated id the first entry stays,
// for a repeated name the lower id, and the survivor takes the widest visibility. A/300 "admin"
// followed by A/200 "diagnostic" gives A/200 "admin": the second inherits the rank, then the first
// one's slot is emptied.
std::vector<zs::ManifestSchema> NormalizeManifestSchemasToSystem(std::vector<zs::ManifestSchema> entries) {
  std::unordered_set<std::uint64_t> seen;
  std::unordered_map<std::string, std::uint64_t> id_of_name;
  std::unordered_map<std::uint64_t, std::size_t> position;  // wire id → slot in `out`
  std::vector<std::optional<zs::ManifestSchema>> out;       // an empty slot is a removed entry
  for (zs::ManifestSchema& e : entries) {
    // `seen` remembers the ids of removed entries too, while `position` knows only the slots still
    // filled. After the example above, another entry with id 300 is skipped and there is no slot
    // to widen.
    if (seen.contains(e.schema_id)) {
      if (auto p = position.find(e.schema_id); p != position.end()) Widen(out[p->second]->visibility, e.visibility);
      continue;
    }
    if (!e.name.empty()) {
      if (auto named = id_of_name.find(e.name); named != id_of_name.end()) {
        const std::uint64_t earlier = named->second;
        auto p = position.find(earlier);
        // Equal ids do not get this far, as the check on `seen` has caught them, so otherwise the
        // new id is the lower one and takes over.
        if (earlier < e.schema_id) {
          if (p != position.end()) Widen(out[p->second]->visibility, e.visibility);
          continue;
        }
        if (p != position.end()) {
          Widen(e.visibility, out[p->second]->visibility);
          // The slot is emptied and not erased, because `position` stores indexes into `out` that
          // erasing would shift.
          out[p->second].reset();
          position.erase(p);
        }
      }
      id_of_name[e.name] = e.schema_id;
    }
    seen.insert(e.schema_id);
    // The index is taken before the push, so it is the slot the entry is about to fill.
    position[e.schema_id] = out.size();
    e.ns = std::string(kSystemNamespace);
    out.push_back(std::move(e));
  }
  std::vector<zs::ManifestSchema> result;
  result.reserve(out.size());
  for (std::optional<zs::ManifestSchema>& slot : out) {
    // Skips emptied slots and entries that have neither a name nor an id; having one of the two is
    // enough to stay.
    if (slot && !(slot->name.empty() && slot->schema_id == 0)) result.push_back(std::move(*slot));
  }
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    return a.schema_id != b.schema_id ? a.schema_id < b.schema_id : a.name < b.name;
  });
  return result;
}

}  // namespace quillnest::protocol
