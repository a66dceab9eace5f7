/*
 * Keeps one namespace's schema entries in two maps, by id and by name, along with copies of
 * entries imported from other namespaces. New checks the namespace and builds a SetImpl; Register
 * and RegisterAuto check for clashes and then go through Store, which fills both maps. Readers
 * take the lock shared and return copies, while writers hold it exclusively from the first check
 * to the last write. Import copies the source under the source's lock, merges under its own, and
 * publishes the result in a single step. ImportFromManifest sits on top and uses only the public
 * Register call.
 */
#include "wendrel/schema/set.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace wendrel::schema {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// These errors are allocated and never deleted, so the references stay valid even for code that
// runs during static destruction.
const zb::Error& kErrInvalidNamespace = *new zb::Error("wendrel/schema: invalid namespace");
const zb::Error& kErrIDReserved = *new zb::Error("wendrel/schema: id 0 is reserved");
const zb::Error& kErrIDTaken = *new zb::Error("wendrel/schema: id already taken in namespace");
const zb::Error& kErrNameTaken = *new zb::Error("wendrel/schema: name already taken in namespace");
const zb::Error& kErrImportConflict = *new zb::Error("wendrel/schema: import conflict");

namespace {

// This word fits the namespace pattern, so it has to be refused by a comparison of its own.
constexpr std::string_view kReservedNamespace = "app";

// ^[a-z][a-z0-9_]*$
bool ValidNamespace(std::string_view ns) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (ns.empty() || ns == kReservedNamespace) return false;
  if (ns.front() < 'a' || ns.front() > 'z') return false;
  return std::all_of(ns.begin(), ns.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Same kind; for records the same class name; otherwise equal throughout.
bool DescriptorsMatch(const zs::TypeDesc& a, const zs::TypeDesc& b) {
  if (a.kind != b.kind) return false;
  // The name field is ignored for structs: a descriptor named "Other" with class name "Order"
  // matches a stored "Order".
  if (a.kind == zs::kKindStruct) return a.class_name == b.class_name;
  return a == b;
}

// Object descriptors are deliberately left out: two namespaces may describe
// the same record with different field documentation.
bool StructurallyEqual(const Entry& a, const Entry& b) {
  // Because Object is not compared, a repeated import can succeed although its documentation
  // differs; the copy imported first is the one that stays.
  return a.Namespace == b.Namespace && a.ID == b.ID && a.Name == b.Name && a.Desc == b.Desc;
}

// A JSON string with the escaping of the standard encoder: quotes,
// backslashes and control characters, the HTML-sensitive <, > and &, U+2028
// and U+2029; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) { zb::AppendJSONQuoted(out, s); }

// The entries by id, and their ids by name: each entry is held once, as its
// descriptors are the larger part of the program's schema at rest.
using Table = std::map<SchemaID, Entry, std::less<>>;
using NameIndex = std::map<std::string, SchemaID, std::less<>>;

class SetImpl final : public Set {
 public:
  explicit SetImpl(std::string ns) : namespace_(std::move(ns)) {}

  const std::string& Namespace() const override { return namespace_; }

  std::size_t Len() const override {
    std::shared_lock lock(mu_);
    return owner_.size();
  }

  std::optional<Entry> Lookup(SchemaID id) const override {
    std::shared_lock lock(mu_);
    return Find(owner_, id);
  }

  std::optional<Entry> LookupByName(std::string_view name) const override {
    std::shared_lock lock(mu_);
    // The lookup goes from name to id to entry, so it relies on both maps being changed under the
    // same exclusive lock.
    return FindByName(owner_, owner_by_name_, name);
  }

  std::optional<zs::TypeDesc> LookupSchema(SchemaID id) const override {
    std::shared_lock lock(mu_);
    auto it = owner_.find(id);
    if (it == owner_.end()) return std::nullopt;
    return it->second.Desc;
  }

  std::optional<zs::ObjectDesc> LookupObject(SchemaID id) const override {
    std::shared_lock lock(mu_);
    auto it = owner_.find(id);
    // An entry without an object descriptor stores an empty one, and the empty name is what marks
    // it as absent.
    if (it == owner_.end() || it->second.Object.name.empty()) return std::nullopt;
    return it->second.Object;
  }

  std::vector<std::string> Namespaces() const override {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(imports_.size() + 1);
    out.push_back(namespace_);
    for (const auto& [ns, _] : imports_) out.push_back(ns);
    // Imports come out of the map in order, but the own namespace was put in front: "c" with
    // imports "a" and "b" gives c, a, b before the sort.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<Entry> Resolve(std::string_view ns, SchemaID id) const override {
    std::shared_lock lock(mu_);
    // The own namespace is answered from the own tables; Import refuses it, so it never appears
    // among the imports.
    if (ns == namespace_) return Find(owner_, id);
    auto it = imports_.find(ns);
    if (it == imports_.end()) return std::nullopt;
    return Find(it->second.by_id, id);
  }

  std::optional<Entry> ResolveByName(std::string_view ns, std::string_view name) const override {
    std::shared_lock lock(mu_);
    if (ns == namespace_) return FindByName(owner_, owner_by_name_, name);
    auto it = imports_.find(ns);
    if (it == imports_.end()) return std::nullopt;
    return FindByName(it->second.by_id, it->second.by_name, name);
  }

  zb::Status Register(SchemaID id, std::string_view name, const zs::TypeDesc& desc,
                      const zs::ObjectDesc& object) override {
    // This depends on the argument alone, so it needs no lock.
    if (id == 0) return zb::Fail(kErrIDReserved);
    std::unique_lock lock(mu_);
    // The id is tested before the name, so when both are taken the caller gets kErrIDTaken. Both
    // tests and the store share one exclusive lock, otherwise two threads could pass the tests
    // with the same id.
    if (owner_.contains(id)) return zb::Fail(kErrIDTaken);
    if (owner_by_name_.contains(name)) return zb::Fail(kErrNameTaken);
    Store(Entry{namespace_, id, std::string(name), desc, object});
    return {};
  }

  zb::Result<SchemaID> RegisterAuto(std::string_view name, const zs::TypeDesc& desc) override {
    // Built-in descriptors are settled before the name is looked at, so a name already in use does
    // not matter for them.
    if (auto builtin = BuiltinIDFor(desc)) return *builtin;
    // The lock is exclusive even though the name may already exist: a shared lock cannot be
    // upgraded, and releasing it would let another thread take the name or id in between.
    std::unique_lock lock(mu_);
    if (auto it = owner_by_name_.find(name); it != owner_by_name_.end()) {
      if (DescriptorsMatch(owner_.at(it->second).Desc, desc)) return it->second;
      return zb::Fail(kErrNameTaken);
    }
    // The candidate counts every own entry, including those with low explicit ids. With only id 5
    // stored it is 1 + 128 = 129; with only 129 stored it is also 129, which is taken, so the loop
    // moves on to 130.
    SchemaID id = static_cast<SchemaID>(owner_.size()) + kFirstAppID;
    while (owner_.contains(id)) {
      // Stopping at the largest id keeps the increment from wrapping round to the reserved id 0.
      if (id == std::numeric_limits<SchemaID>::max()) return zb::Fail(kErrIDTaken);
      ++id;
    }
    Store(Entry{namespace_, id, std::string(name), desc, zs::ObjectDesc{}});
    return id;
  }

  zb::Status Import(const Set* other) override {
    // The cast yields null both for a null argument and for another implementation of Set, so one
    // test covers both. The source's namespace is const and can be read without its lock.
    const auto* src = dynamic_cast<const SetImpl*>(other);
    if (src == nullptr || src->namespace_ == namespace_) return zb::Fail(kErrImportConflict);

    // Copy under the other set's lock alone, so no thread ever holds two
    // sets' locks at once (two sets importing each other cannot deadlock).
    std::vector<Entry> copied;
    {
      std::shared_lock lock(src->mu_);
      copied.reserve(src->owner_.size());
      for (const auto& [_, e] : src->owner_) copied.push_back(e);
    }

    std::unique_lock lock(mu_);
    // Merge into a copy and store it only when every entry fits: a failed
    // import leaves the set as it was.
    Imported merged;
    if (auto it = imports_.find(src->namespace_); it != imports_.end()) merged = it->second;
    for (Entry& e : copied) {
      if (auto it = merged.by_id.find(e.ID); it != merged.by_id.end()) {
        // An equal entry under a known id is skipped, which is what makes a repeated import
        // harmless.
        if (!StructurallyEqual(it->second, e)) return zb::Fail(kErrImportConflict);
        continue;
      }
      if (auto it = merged.by_name.find(e.Name); it != merged.by_name.end()) {
        if (!StructurallyEqual(merged.by_id.at(it->second), e)) return zb::Fail(kErrImportConflict);
        continue;
      }
      // The name index is filled first because the next line moves the entry, its name included.
      merged.by_name.emplace(e.Name, e.ID);
      merged.by_id.emplace(e.ID, std::move(e));
    }
    // A source without entries still gets a record here, so Namespaces() lists it afterwards.
    imports_.insert_or_assign(src->namespace_, std::move(merged));
    return {};
  }

  zb::Result<std::string> Marshal() const override {
    std::shared_lock lock(mu_);
    std::string out = "{\"ns\":";
    AppendJSONString(out, namespace_);
    out += ",\"entries\":[";
    bool first = true;
    for (const auto& [id, e] : owner_) {  // std::map: ascending ids
      if (!first) out += ',';
      first = false;
      out += "{\"Namespace\":";
      AppendJSONString(out, e.Namespace);
      fmt::format_to(std::back_inserter(out), ",\"ID\":{},\"Name\":", id);
      AppendJSONString(out, e.Name);
      out += ",\"Desc\":";
      out += zs::DescriptorToJSON(e.Desc);
      out += ",\"Object\":";
      out += zs::DescriptorToJSON(e.Object);
      out += '}';
    }
    out += "]}";
    return out;
  }

 private:
  struct Imported {
    Table by_id;
    NameIndex by_name;
  };

  template <class M, class K>
  static std::optional<Entry> Find(const M& table, const K& key) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    // The entry is copied out while the caller still holds the lock; a reference could be used
    // after the lock is gone.
    return it->second;
  }

  static std::optional<Entry> FindByName(const Table& by_id, const NameIndex& by_name, std::string_view name) {
    auto it = by_name.find(name);
    if (it == by_name.end()) return std::nullopt;
    return Find(by_id, it->second);
  }

  // The caller must hold the exclusive lock and have found both id and name free. emplace leaves
  // an existing key untouched, so a taken one would leave the two maps disagreeing.
  void Store(Entry e) {
    owner_by_name_.emplace(e.Name, e.ID);
    owner_.emplace(e.ID, std::move(e));
  }

  // Being const, it can be returned by reference and read without the lock.
  const std::string namespace_;
  // Guards the three maps below; mutable so that const readers can lock it.
  mutable std::shared_mutex mu_;
  Table owner_;
  NameIndex owner_by_name_;
  std::map<std::string, Imported, std::less<>> imports_;
};

}  // namespace

zb::Result<std::shared_ptr<Set>> New(std::string_view ns) {
  if (!ValidNamespace(ns)) return zb::Fail(kErrInvalidNamespace);
  return std::make_shared<SetImpl>(std::string(ns));
}

// The namespace named in the manifest schema is not used: entries land in the namespace of the
// given set. Since a taken id is reported before a taken name, running the same manifest again
// stops with kErrIDTaken at the first schema it stored before.
zb::Status ImportFromManifest(Set& set, const zs::Manifest& manifest) {
  for (const zs::ManifestSchema& schema : manifest.schemas) {
    zs::TypeDesc desc;
    desc.kind = schema.object.kind;
    desc.name = schema.object.name;
    // The class name is taken from the object's name, so a later RegisterAuto of a struct with
    // that class name finds a match.
    desc.class_name = schema.object.name;
    desc.class_id = schema.schema_id;
    auto st = set.Register(schema.schema_id, schema.name, desc, schema.object);
    if (!st && !st.error().Is(kErrNameTaken)) return st;
  }
  return {};
}

}  // namespace wendrel::schema
