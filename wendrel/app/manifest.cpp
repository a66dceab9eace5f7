// Building the container's manifest from its live cells.
#include "wendrel/app/manifest.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/handler.h"
#include "wendrel/app/app_impl.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/projection_refresh.h"
#include "wendrel/internal/cell/registrations.h"
#include "wendrel/internal/cell/shape_journal.h"
#include "wendrel/internal/handler/table.h"
#include "wendrel/schema/builtin.h"
#include "wendrel/schema/set.h"
#include "zarvo/schema/describe.h"
#include "zarvo/transport/json.h"

namespace wendrel::app {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using internal::cell::Cell;
using CellPtr = std::shared_ptr<Cell>;

namespace {

constexpr std::string_view kProjectionModeFull = "full";

// A record type as one export knows it: under the namespace it was met in.
using TypeKey = std::pair<std::string, std::string>;  // (namespace, type name)

const zs::NativeType* StripPointers(const zs::NativeType* t) {
  while (t != nullptr && t->kind == zs::Kind::kPointer) t = t->elem;
  return t;
}

// Pointer, list and array layers removed, down to the element type.
const zs::NativeType* StripContainers(const zs::NativeType* t) {
  while (t != nullptr && (t->kind == zs::Kind::kPointer || t->kind == zs::Kind::kList || t->kind == zs::Kind::kArray)) {
    t = t->elem;
  }
  return t;
}

bool IsRecord(const zs::NativeType* t) { return t != nullptr && t->kind == zs::Kind::kRecord; }

zs::TypeDesc VoidDesc() {
  zs::TypeDesc d;
  d.kind = zs::kKindVoid;
  d.name = zs::kKindVoid;
  return d;
}

zs::TypeDesc ScalarDesc(std::string_view name) {
  zs::TypeDesc d;
  d.kind = zs::kKindScalar;
  d.name = name;
  return d;
}

bool IsAnyDesc(const zs::TypeDesc& d) { return d.kind == zs::kKindScalar && d.name == zs::kScalarAny; }

std::string_view VisibilityName(actor::Visibility v) { return actor::String(v); }

// What a handler's signature says of its types.
struct CallableTypes {
  const zs::NativeType* req = nullptr;
  const zs::NativeType* final = nullptr;
  const zs::NativeType* chunk = nullptr;
  bool streaming = false;
};

CallableTypes TypesOf(const internal::handler::Invoker& inv) {
  CallableTypes out;
  out.streaming = inv.Desc.mode == zs::kModeStreaming;
  for (const actor::HandlerParam& p : inv.Fn.Params()) {
    if (p.IsEmitter()) {
      // The emitter sends any value; a declared chunk type says more.
      out.chunk = inv.ChunkType != nullptr ? inv.ChunkType : zs::TypeOf<zs::Any>();
    } else if (out.req == nullptr) {
      out.req = p.type;
    }
  }
  if (out.chunk == nullptr && inv.ChunkType != nullptr) out.chunk = inv.ChunkType;
  for (const zs::NativeType* r : inv.Fn.Results()) {
    if (r != nullptr && r->kind != zs::Kind::kError) {
      out.final = r;
      break;
    }
  }
  return out;
}

// A callable's types belong to the call id's namespace (up to its last
// dot), or to the actor's type when the call id has none.
std::string CallableNamespace(std::string_view call_id, const std::string& actor_type) {
  const std::size_t dot = call_id.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return actor_type;
  return std::string(call_id.substr(0, dot));
}

// The native callables of one handler table, by call id.
using CallableList = std::vector<std::pair<std::string, internal::handler::InvokerPtr>>;

// What the export reads of one cell, copied once; the callables are shared
// with the view cache.
struct CellView {
  std::string actor_type;
  std::vector<std::string> services;
  std::shared_ptr<const CallableList> callables;      // never null
  std::shared_ptr<const std::string> callable_shape;  // the callables' part of ShapeOf; never null
  std::vector<projection::ComponentInfo> components;
  std::map<std::string, internal::cell::EventMetaEntry, std::less<>> events;
};

// The callables of `table` in call-id order, with their part of the shape.
std::pair<std::shared_ptr<const CallableList>, std::shared_ptr<const std::string>> ReadCallables(
    const internal::handler::Table* table) {
  auto list = std::make_shared<CallableList>();
  auto shape = std::make_shared<std::string>();
  if (table != nullptr) {
    std::vector<std::string> ids = table->CallIDs();
    std::sort(ids.begin(), ids.end());
    for (std::string& id : ids) {
      internal::handler::InvokerPtr inv = table->Lookup(id);
      // A callable written in the script language has no native function to
      // describe, and is left out.
      if (!inv || inv->Script || !inv->Fn) continue;
      shape->push_back('\0');
      shape->append(id);
      shape->append(VisibilityName(inv->Visibility));
      list->emplace_back(std::move(id), std::move(inv));
    }
  }
  return {std::move(list), std::move(shape)};
}

}  // namespace

struct CellViewCache::Impl {
  struct Entry {
    std::weak_ptr<Cell> cell;  // tells this cell from a later one at the same address
    std::uint64_t version = 0;
    std::uint64_t seen = 0;  // the export that last met the cell
    std::shared_ptr<const CallableList> callables;
    std::shared_ptr<const std::string> shape;
  };

  std::mutex mu;
  std::uint64_t exports = 0;                       // guarded by mu
  std::unordered_map<const Cell*, Entry> entries;  // guarded by mu

  // What a cell's shape is made of, read cheaply: while none of it moved
  // the shape is the one found last. A handler table's version is never
  // shared by two tables, so it also tells a restarted actor's table.
  struct Stamp {
    const void* actor = nullptr;
    std::uint64_t table_version = 0;
    std::uint64_t declarations = 0;  // the cell's Registrations::Version
    std::uint64_t components = 0;    // its projection's Generation
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Shaped {
    std::weak_ptr<Cell> cell;  // tells this cell from a later one at the same address
    Stamp stamp;
    std::string shape;  // empty for a cell that declares nothing (not counted)
  };

  // The shape generation (ShapeGeneration). shape_mu is taken before mu,
  // never the other way round.
  std::mutex shape_mu;
  bool seeded = false;           // guarded by shape_mu: every cell was read once
  std::uint64_t generation = 0;  // guarded by shape_mu
  std::uint64_t schemas = 0;     // guarded by shape_mu
  // The shape each started cell had when last looked at, and how many
  // cells have each shape: the set of shapes is the keys of `counts`.
  std::unordered_map<const Cell*, Shaped> shaped;       // guarded by shape_mu
  std::unordered_map<std::string, std::size_t> counts;  // guarded by shape_mu
};

CellViewCache::CellViewCache() : impl_(std::make_unique<Impl>()) {}
CellViewCache::~CellViewCache() = default;

std::size_t CellViewCache::Held() const {
  std::lock_guard lk(impl_->mu);
  return impl_->entries.size();
}

namespace {

CellView ViewOf(const CellPtr& cell, CellViewCache::Impl* cache, std::uint64_t export_no) {
  CellView v;
  if (actor::ActorPtr a = cell->Actor()) v.actor_type = a->Type();
  v.services = cell->Registered().Services();
  internal::handler::TablePtr table = cell->Handlers();
  // The version is read before the table: a registration made meanwhile
  // leaves an entry under the older version, which the next export reads
  // again.
  const std::uint64_t version = table ? table->Version() : 0;
  bool kept = false;
  if (cache != nullptr && table) {
    std::lock_guard lk(cache->mu);
    auto it = cache->entries.find(cell.get());
    if (it != cache->entries.end()) {
      CellViewCache::Impl::Entry& e = it->second;
      const bool same_cell = !e.cell.owner_before(cell) && !cell.owner_before(e.cell) && !e.cell.expired();
      if (same_cell && e.version == version) {
        e.seen = export_no;
        v.callables = e.callables;
        v.callable_shape = e.shape;
        kept = true;
      }
    }
  }
  if (!kept) {
    std::tie(v.callables, v.callable_shape) = ReadCallables(table.get());
    if (cache != nullptr && table) {
      std::lock_guard lk(cache->mu);
      cache->entries.insert_or_assign(cell.get(), CellViewCache::Impl::Entry{.cell = cell,
                                                                             .version = version,
                                                                             .seen = export_no,
                                                                             .callables = v.callables,
                                                                             .shape = v.callable_shape});
    }
  }
  if (auto refresh = std::dynamic_pointer_cast<internal::cell::ProjectionRefresh>(cell->Projection())) {
    v.components = refresh->Components();
  }
  v.events = cell->Registered().EventDecls();
  return v;
}

// The working tables of one export.
class Collector {
 public:
  explicit Collector(schema::Set* set) : set_(set) {}

  // Collects the record under `t` (through pointers, lists and arrays) and
  // the records its fields reach; its id, 0 for anything else.
  zb::Result<std::uint64_t> Collect(const std::string& ns, const zs::NativeType* t, actor::Visibility vis) {
    t = StripContainers(t);
    if (!IsRecord(t)) return std::uint64_t{0};
    const TypeKey key{ns, t->name};
    auto [seen, fresh] = visibility_.try_emplace(key, vis);
    const bool grew = !fresh && vis.value > seen->second.value;
    if (grew) seen->second = vis;
    if (!fresh && !grew) return IDOf(key);
    if (!ids_.contains(key)) {
      zb::Result<std::optional<std::uint64_t>> id = Assign(key, t);
      if (!id) return zb::Fail(id.error());
      if (!*id) return std::uint64_t{0};  // not describable: no id, no schema
      ids_[key] = **id;
      used_.insert(**id);
      types_[key] = t;
    }
    for (const zs::NativeField& f : t->Fields()) {
      if (!f.exported) continue;
      if (zb::Status st = WalkField(ns, f.type, seen->second); !st) return zb::Fail(st.error());
    }
    return IDOf(key);
  }

  std::uint64_t IDOf(const TypeKey& key) const {
    auto it = ids_.find(key);
    return it == ids_.end() ? 0 : it->second;
  }
  const std::map<TypeKey, const zs::NativeType*>& Types() const { return types_; }
  actor::Visibility VisibilityOf(const TypeKey& key) const { return visibility_.at(key); }

  // The descriptor and id of `t` as the manifest shows a type.
  std::pair<zs::TypeDesc, std::uint64_t> Describe(const std::string& ns, const zs::NativeType* t) const {
    if (t == nullptr) return {zs::TypeDesc{}, 0};
    t = StripPointers(t);
    if (t->kind == zs::Kind::kTime) return {ScalarDesc(zs::kScalarString), 0};
    if (IsRecord(t)) return {schema::StructRef(t->name), IDOf({ns, t->name})};
    zb::Result<zs::TypeDesc> d = zs::DescribeReflectType(t);
    return {d ? std::move(*d) : zs::TypeDesc{}, 0};
  }

 private:
  zb::Status WalkField(const std::string& ns, const zs::NativeType* t, actor::Visibility vis) {
    t = StripPointers(t);
    if (t == nullptr) return {};
    if (t->kind == zs::Kind::kList || t->kind == zs::Kind::kArray) return WalkField(ns, t->elem, vis);
    if (t->kind == zs::Kind::kMap || t->kind == zs::Kind::kOrderedMap) {
      if (zb::Status st = WalkField(ns, t->key, vis); !st) return st;
      return WalkField(ns, t->elem, vis);
    }
    if (IsRecord(t)) {
      zb::Result<std::uint64_t> id = Collect(ns, t, vis);
      if (!id) return zb::Fail(id.error());
    }
    return {};
  }

  // The id a new key gets; none for a type that cannot be described.
  zb::Result<std::optional<std::uint64_t>> Assign(const TypeKey& key, const zs::NativeType* t) {
    if (set_ != nullptr) {
      if (std::optional<schema::Entry> known = set_->LookupByName(key.second)) return std::optional(known->ID);
    }
    zb::Result<zs::TypeDesc> desc = zs::DescribeReflectType(t);
    if (!desc) return std::optional<std::uint64_t>();
    if (std::optional<schema::SchemaID> builtin = schema::BuiltinIDFor(schema::StructRef(key.second))) {
      return std::optional(*builtin);
    }
    if (set_ != nullptr && key.first == set_->Namespace()) {
      zb::Result<schema::SchemaID> id = set_->RegisterAuto(key.second, *desc);
      if (!id) {
        return zb::Fail(
            zb::Wrapf(id.error(), "manifest register schema {}.{}: {}", key.first, key.second, id.error().Text()));
      }
      return std::optional(*id);
    }
    for (std::uint64_t id = schema::kFirstAppID;; ++id) {
      if (!used_.contains(id)) return std::optional(id);
      if (id == std::numeric_limits<std::uint64_t>::max()) return zb::Fail("manifest export: schema id overflow");
    }
  }

  schema::Set* const set_;
  std::map<TypeKey, std::uint64_t> ids_;
  std::map<TypeKey, actor::Visibility> visibility_;
  std::map<TypeKey, const zs::NativeType*> types_;
  std::set<std::uint64_t> used_;
};

zs::ManifestCallable CallableEntry(const Collector& c, const std::string& call_id,
                                   const internal::handler::Invoker& inv, const CellView& cell) {
  const CallableTypes types = TypesOf(inv);
  const std::string ns = CallableNamespace(call_id, cell.actor_type);
  zs::ManifestCallable e;
  const std::size_t dot = call_id.rfind('.');
  e.ns = dot == std::string::npos ? std::string() : call_id.substr(0, dot);
  e.name = dot == std::string::npos ? call_id : call_id.substr(dot + 1);
  e.actor_type = cell.actor_type;
  e.description = inv.Description;
  e.visibility = VisibilityName(inv.Visibility);
  e.mode = types.streaming ? zs::kModeStreaming : zs::kModeUnary;
  e.effect = inv.Effect;
  e.service = inv.ServiceName;
  e.tool_name = inv.ToolName;
  e.final_desc = inv.FinalDesc;
  e.chunk_desc = inv.ChunkDesc;
  if (types.req != nullptr) {
    std::tie(e.req, e.req_schema_id) = c.Describe(ns, types.req);
  } else {
    e.req = VoidDesc();
  }
  if (types.streaming) {
    if (types.chunk != nullptr) {
      auto [desc, id] = c.Describe(ns, types.chunk);
      e.chunk_schema_id = id == 0 && IsAnyDesc(desc) ? schema::kIDAny : id;
      e.chunk = std::move(desc);
    } else {
      e.chunk = ScalarDesc(zs::kScalarAny);
      e.chunk_schema_id = schema::kIDAny;
    }
    e.final = VoidDesc();
  } else if (types.final != nullptr) {
    std::tie(e.final, e.final_schema_id) = c.Describe(ns, types.final);
  } else {
    e.final = VoidDesc();
  }
  return e;
}

// A cell with no callables, components or events adds nothing to an
// export: neither a record type nor an entry. Its shape is left out of the
// set of shapes, so that such cells coming and going (a plan node for each
// call an agent plans) leave the number alone and every cache keyed by it
// standing.
bool DeclaresNothing(const CellView& v) { return v.callables->empty() && v.components.empty() && v.events.empty(); }

// What tells one cell's entries from another's of the same actor type: its
// services, its call ids with their visibility, its component slots and its
// event kinds. Two cells with the same shape add entries that differ in
// nothing a reader of the actor types looks at.
std::string ShapeOf(const CellView& v) {
  std::string key = v.actor_type;
  auto add = [&key](std::string_view part) {
    key.push_back('\0');
    key.append(part);
  };
  for (const std::string& s : v.services) add(s);
  add("|c");
  key.append(*v.callable_shape);
  add("|p");
  for (const projection::ComponentInfo& slot : v.components) add(slot.Name);
  add("|e");
  for (const auto& [kind, decl] : v.events) add(kind);
  return key;
}

}  // namespace

namespace {

CellViewCache::Impl::Stamp StampOf(const Cell& cell) {
  CellViewCache::Impl::Stamp stamp;
  stamp.actor = cell.Actor().get();
  if (internal::handler::TablePtr table = cell.Handlers()) stamp.table_version = table->Version();
  stamp.declarations = cell.Registered().Version();
  if (const auto* refresh = dynamic_cast<const internal::cell::ProjectionRefresh*>(cell.Projection().get())) {
    stamp.components = refresh->Generation();
  }
  return stamp;
}

}  // namespace

std::uint64_t ShapeGeneration(CellViewCache& cache, internal::cell::ShapeJournal& journal, std::uint64_t schemas,
                              const std::function<std::vector<CellPtr>()>& cells,
                              const std::function<bool(const Cell&)>& member) {
  CellViewCache::Impl& kept = cache.impl();
  std::lock_guard shape_lk(kept.shape_mu);
  if (kept.seeded && schemas == kept.schemas && journal.Empty()) return kept.generation;
  // Each noted cell's note is taken before its shape is read, so that a
  // change made meanwhile notes it again for the next call.
  std::vector<internal::cell::ShapeJournal::Entry> noted = journal.Take();
  std::vector<CellPtr> live;
  live.reserve(noted.size());
  for (const internal::cell::ShapeJournal::Entry& e : noted) {
    CellPtr cell = e.cell.lock();
    if (cell) cell->TakeShapeNote();
    live.push_back(std::move(cell));
  }
  // Whether each shape whose count moved in this call was there before it:
  // the set of shapes changed when one of them is there now and was not,
  // or the other way round.
  std::unordered_map<std::string, bool> touched;
  auto count = [&](const std::string& shape, bool add) {
    std::size_t& n = kept.counts[shape];
    touched.try_emplace(shape, add ? n > 0 : true);
    if (add) {
      ++n;
    } else if (--n == 0) {
      kept.counts.erase(shape);
    }
  };
  auto same = [](const std::weak_ptr<Cell>& a, const std::weak_ptr<Cell>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  // The cell noted at `key` has no shape (any more): gone, no longer one of
  // the container's, or not started (still starting, or restarting). An
  // entry of a later cell at the same address stays.
  auto forget = [&](const Cell* key, const std::weak_ptr<Cell>& cell) {
    {
      // The callables read of a cell gone, too: the weak reference keeps
      // the gone cell's memory, and the list its invokers, until an export
      // that no longer meets it, and the shape reads between exports go on
      // for as long as the container runs.
      std::lock_guard lk(kept.mu);
      if (auto e = kept.entries.find(key);
          e != kept.entries.end() && (same(e->second.cell, cell) || e->second.cell.expired())) {
        kept.entries.erase(e);
      }
    }
    auto it = kept.shaped.find(key);
    if (it == kept.shaped.end() || (!same(it->second.cell, cell) && !it->second.cell.expired())) return;
    if (!it->second.shape.empty()) count(it->second.shape, false);
    kept.shaped.erase(it);
  };
  // A cell still starting is left out: its table fills while it starts,
  // and every agent would otherwise show a shape of its own for that
  // while, moving the number twice per spawn; its start's end notes it.
  // The stamp is read before the view: a change made meanwhile leaves the
  // older stamp, read again next time.
  std::uint64_t export_no = 0;
  auto look = [&](const CellPtr& cell) {
    const CellViewCache::Impl::Stamp stamp = StampOf(*cell);
    auto [it, fresh] = kept.shaped.try_emplace(cell.get());
    CellViewCache::Impl::Shaped& entry = it->second;
    const bool same_cell = !fresh && same(entry.cell, cell) && !entry.cell.expired();
    if (same_cell && entry.stamp == stamp) return;
    if (!fresh && !entry.shape.empty())
      count(entry.shape, false);  // its former shape, or that of a cell gone from this address
    if (export_no == 0) {
      std::lock_guard lk(kept.mu);
      export_no = ++kept.exports;
    }
    const CellView view = ViewOf(cell, &kept, export_no);
    entry = CellViewCache::Impl::Shaped{
        .cell = cell, .stamp = stamp, .shape = DeclaresNothing(view) ? std::string() : ShapeOf(view)};
    if (!entry.shape.empty()) count(entry.shape, true);
  };
  auto started = [](const Cell& cell) { return cell.State() >= internal::cell::CellState::kStarted; };
  if (!kept.seeded) {
    for (const CellPtr& cell : cells()) {
      if (cell && started(*cell)) look(cell);
    }
  } else {
    for (std::size_t i = 0; i < noted.size(); ++i) {
      const CellPtr& cell = live[i];
      if (cell && started(*cell) && member(*cell)) {
        look(cell);
      } else {
        forget(noted[i].key, noted[i].cell);
      }
    }
  }
  bool moved = !kept.seeded || schemas != kept.schemas;
  for (const auto& [shape, was_there] : touched) moved = moved || kept.counts.contains(shape) != was_there;
  if (moved) {
    ++kept.generation;
    kept.schemas = schemas;
  }
  kept.seeded = true;
  return kept.generation;
}

zb::Result<schema::WendrelManifest> BuildWendrelManifest(const std::vector<CellPtr>& cells, schema::Set* set,
                                                         ManifestCells which, CellViewCache* cache) {
  CellViewCache::Impl* kept = cache != nullptr ? &cache->impl() : nullptr;
  std::uint64_t export_no = 0;
  if (kept != nullptr) {
    std::lock_guard lk(kept->mu);
    export_no = ++kept->exports;
  }
  std::vector<CellView> views;
  views.reserve(cells.size());
  std::set<std::string> shapes;
  for (const CellPtr& cell : cells) {
    if (!cell) continue;
    CellView v = ViewOf(cell, kept, export_no);
    if (which == ManifestCells::kOnePerShape && !shapes.insert(ShapeOf(v)).second) continue;
    views.push_back(std::move(v));
  }
  if (kept != nullptr) {
    // Cells gone since: their entries would keep the invokers alive. An
    // export running beside this one may lose an entry here, which costs
    // it one more read of that table next time, nothing else.
    std::lock_guard lk(kept->mu);
    std::erase_if(kept->entries, [&](const auto& item) { return item.second.seen != export_no; });
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const CellView& a, const CellView& b) { return a.actor_type < b.actor_type; });

  Collector collector(set);
  for (const CellView& v : views) {
    for (const auto& [call_id, inv] : *v.callables) {
      const CallableTypes types = TypesOf(*inv);
      const std::string ns = CallableNamespace(call_id, v.actor_type);
      for (const zs::NativeType* t : {types.req, types.final, types.chunk}) {
        if (zb::Result<std::uint64_t> id = collector.Collect(ns, t, inv->Visibility); !id) return zb::Fail(id.error());
      }
    }
    for (const projection::ComponentInfo& slot : v.components) {
      if (auto id = collector.Collect(v.actor_type, slot.Type, slot.Visibility); !id) return zb::Fail(id.error());
    }
    for (const auto& [kind, decl] : v.events) {
      if (auto id = collector.Collect(v.actor_type, decl.PayloadType, decl.Visibility); !id) {
        return zb::Fail(id.error());
      }
    }
  }

  schema::WendrelManifest out;
  // The types table is ordered by (namespace, name) already.
  for (const auto& [key, type] : collector.Types()) {
    zb::Result<zs::ObjectDesc> object = zs::DescribeNativeStruct(type);
    if (!object) {
      return zb::Fail(
          zb::Wrapf(object.error(), "describe struct {}.{}: {}", key.first, key.second, object.error().Text()));
    }
    out.Manifest.schemas.push_back(zs::ManifestSchema{key.first, collector.IDOf(key), key.second,
                                                      std::string(VisibilityName(collector.VisibilityOf(key))),
                                                      std::move(*object)});
  }

  for (const CellView& v : views) {
    for (const auto& [call_id, inv] : *v.callables)
      out.Manifest.callables.push_back(CallableEntry(collector, call_id, *inv, v));
    for (const projection::ComponentInfo& slot : v.components) {
      schema::ProjectionDecl p;
      p.Namespace = v.actor_type;
      p.ActorPath = v.actor_type;
      p.Component = slot.Name;
      std::tie(p.Type, p.SchemaID) = collector.Describe(v.actor_type, slot.Type);
      p.SchemaName = p.Type.name.empty() ? p.Type.class_name : p.Type.name;
      p.Mode = kProjectionModeFull;
      p.Visibility = VisibilityName(slot.Visibility);
      out.Projections.push_back(std::move(p));
    }
    for (const auto& [kind, decl] : v.events) {
      schema::EventDecl e;
      e.Namespace = v.actor_type;
      e.ActorPath = v.actor_type;
      e.Kind = kind;
      const zs::NativeType* payload = StripContainers(decl.PayloadType);
      e.SchemaID = payload != nullptr ? collector.IDOf({v.actor_type, payload->name}) : 0;
      e.ServiceName = v.services.empty() ? std::string() : v.services.front();
      e.Visibility = VisibilityName(decl.Visibility);
      e.Loop = decl.Loop;
      out.Events.push_back(std::move(e));
    }
  }

  // Parameter descriptions go on the fields of the request's schema, found
  // by type name (the last schema of that name wins).
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < out.Manifest.schemas.size(); ++i) by_name[out.Manifest.schemas[i].name] = i;
  for (const CellView& v : views) {
    for (const auto& [call_id, inv] : *v.callables) {
      if (inv->ParamDescs.empty()) continue;
      const zs::NativeType* req = StripPointers(TypesOf(*inv).req);
      if (!IsRecord(req)) continue;
      auto it = by_name.find(req->name);
      if (it == by_name.end()) continue;
      for (zs::FieldDesc& field : out.Manifest.schemas[it->second].object.fields) {
        if (auto d = inv->ParamDescs.find(field.name); d != inv->ParamDescs.end()) field.description = d->second;
      }
    }
  }
  return out;
}

schema::WendrelManifest ManifestForRole(schema::WendrelManifest manifest, std::string_view role) {
  id::Identity caller;
  caller.Role = id::Role(role);
  auto hidden = [&](std::string_view visibility) {
    for (actor::Visibility v : {actor::kVisibilityPublic, actor::kVisibilityAdmin, actor::kVisibilityDiagnostic}) {
      if (actor::String(v) == visibility) return !VisibleTo(v, caller);
    }
    return true;  // internal, or no visibility at all
  };
  std::erase_if(manifest.Manifest.schemas, [&](const zs::ManifestSchema& s) { return hidden(s.visibility); });
  std::erase_if(manifest.Manifest.callables, [&](const zs::ManifestCallable& c) { return hidden(c.visibility); });
  std::erase_if(manifest.Projections, [&](const schema::ProjectionDecl& p) { return hidden(p.Visibility); });
  std::erase_if(manifest.Events, [&](const schema::EventDecl& e) { return hidden(e.Visibility); });
  return manifest;
}

zb::Result<schema::WendrelManifest> AppImpl::ExportWendrelManifest() {
  return BuildWendrelManifest(CellsSnapshot(), schemas_.get());
}

zb::Result<schema::WendrelManifest> AppImpl::ExportActorTypeManifest() {
  return BuildWendrelManifest(CellsSnapshot(), schemas_.get(), ManifestCells::kOnePerShape, type_views_.get());
}

std::uint64_t AppImpl::ActorTypeManifestGeneration() const {
  const std::uint64_t schemas = schemas_ ? schemas_->Len() : 0;
  return ShapeGeneration(
      *type_views_, *shape_journal_, schemas, [this] { return CellsSnapshot(); },
      [this](const Cell& cell) {
        const actor::RefPtr& self = cell.Self();
        if (!self) return false;
        std::shared_lock lk(cell_mu_);
        auto it = cells_.find(self->ID());
        return it != cells_.end() && it->second.get() == &cell;
      });
}

zb::Result<schema::WendrelManifest> AppImpl::ExportWendrelManifest(std::string_view role) {
  zb::Result<schema::WendrelManifest> all = ExportWendrelManifest();
  if (!all) return all;
  return ManifestForRole(std::move(*all), role);
}

zb::Result<std::string> WendrelManifestJSON(const schema::WendrelManifest& manifest) {
  return zarvo::transport::MarshalJSON(manifest);
}

}  // namespace wendrel::app
