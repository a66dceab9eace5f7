// The namespaced schema set: the application's table from schema ids and
// names to type and object descriptors.
//
// A set holds its own entries (registered explicitly or with automatic ids)
// and read-only copies of the own entries of other namespaces imported into
// it. Built-in ids below 128 (builtin.h) are shared by every namespace and
// never stored. Automatic ids are handed out from (number of own entries) +
// 128 in registration order, so an application must register its types in
// the same order on every run: clients carry these ids.
//
// Sets are thread-safe: one reader/writer lock each; lookups return copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/schema/builtin.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"

namespace wendrel::schema {

// Fixed errors, recognised with err.Is(...).
extern const zarvo::base::Error& kErrInvalidNamespace;  // "wendrel/schema: invalid namespace"
extern const zarvo::base::Error& kErrIDReserved;        // "wendrel/schema: id 0 is reserved"
extern const zarvo::base::Error& kErrIDTaken;           // "wendrel/schema: id already taken in namespace"
extern const zarvo::base::Error& kErrNameTaken;         // "wendrel/schema: name already taken in namespace"
extern const zarvo::base::Error& kErrImportConflict;    // "wendrel/schema: import conflict"

// One registered schema.
struct Entry {
  std::string Namespace;
  SchemaID ID = 0;
  std::string Name;
  zarvo::schema::TypeDesc Desc;
  zarvo::schema::ObjectDesc Object;  // empty for entries registered with a type descriptor only

  friend bool operator==(const Entry&, const Entry&) = default;
};

// What the runtime codec needs to resolve schema ids.
class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  // The object descriptor of an own entry; none when the entry has no named
  // object descriptor.
  virtual std::optional<zarvo::schema::ObjectDesc> LookupObject(SchemaID id) const = 0;
  // The type descriptor of an own entry.
  virtual std::optional<zarvo::schema::TypeDesc> LookupSchema(SchemaID id) const = 0;
};

// The read side of a set. Lookup, LookupByName, LookupObject and LookupSchema
// see own entries only; imported entries are reached through Resolve.
class Reader : public SchemaResolver {
 public:
  // Number of own entries (imports not counted).
  virtual std::size_t Len() const = 0;
  virtual std::optional<Entry> Lookup(SchemaID id) const = 0;
  virtual std::optional<Entry> LookupByName(std::string_view name) const = 0;
  virtual const std::string& Namespace() const = 0;
  // The own namespace and every imported one, in ascending byte order.
  virtual std::vector<std::string> Namespaces() const = 0;
  // An entry of the own namespace or of an imported one; none for an
  // unknown namespace.
  virtual std::optional<Entry> Resolve(std::string_view ns, SchemaID id) const = 0;
  virtual std::optional<Entry> ResolveByName(std::string_view ns, std::string_view name) const = 0;
};

class Set : public Reader {
 public:
  // Copies the own entries of `other` (not its imports) into this set's view
  // of other's namespace. `other` must be a set made by New with another
  // namespace; an entry that clashes by id or name with a different one
  // already imported fails with kErrImportConflict, and then nothing of this
  // call is kept. Importing the same set twice changes nothing.
  virtual zarvo::base::Status Import(const Set* other) = 0;
  // {"ns":<namespace>,"entries":[<own entries by ascending id>]}, each entry
  // with the keys "Namespace", "ID", "Name", "Desc" and "Object".
  virtual zarvo::base::Result<std::string> Marshal() const = 0;
  // Stores an entry under an explicit id. Id 0 fails with kErrIDReserved, a
  // taken id with kErrIDTaken, a taken name with kErrNameTaken. Ids below 128
  // are allowed here.
  virtual zarvo::base::Status Register(SchemaID id, std::string_view name, const zarvo::schema::TypeDesc& desc,
                                       const zarvo::schema::ObjectDesc& object) = 0;
  // The built-in id of `desc` when it has one (nothing stored); the id of an
  // own entry of that name when the descriptors match (same kind, and for
  // structs the same class name; otherwise equal), else kErrNameTaken; else a
  // new entry under the first free id from Len() + 128.
  virtual zarvo::base::Result<SchemaID> RegisterAuto(std::string_view name, const zarvo::schema::TypeDesc& desc) = 0;
};

// An empty set. The namespace must match ^[a-z][a-z0-9_]*$ and not be "app"
// (reserved), else kErrInvalidNamespace.
zarvo::base::Result<std::shared_ptr<Set>> New(std::string_view ns);

// Registers every schema of a manifest, in order, under its schema id, with a
// type descriptor made from its object descriptor. Names already taken are
// skipped; any other failure is returned at once, the schemas before it
// staying registered.
zarvo::base::Status ImportFromManifest(Set& set, const zarvo::schema::Manifest& manifest);

}  // namespace wendrel::schema
