// A script app's own schemas, found in front of the system's.
//
// An app's manifest lists schema references (name, hash, schema id) and its
// package carries an object descriptor for each. The overlay is a schema set
// of the app's own, filled once when it is made and only read afterwards,
// and the combined reader answers every lookup from that set first and from
// the reader in force before it second. A reload puts its new overlay in
// front of the previous combined reader, so the newest answers first.
//
// The combined reader adds no lock of its own: its set is never written
// after construction, and both it and the fallback are thread-safe readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/app.h"
#include "wendrel/schema/set.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::zarvoapp {

using ReaderPtr = std::shared_ptr<const wendrel::schema::Reader>;

class CombinedSchemaReader final : public wendrel::schema::Reader {
 public:
  CombinedSchemaReader(std::shared_ptr<wendrel::schema::Set> overlay, ReaderPtr fallback, std::string ns)
      : overlay_(std::move(overlay)), fallback_(std::move(fallback)), ns_(std::move(ns)) {}

  // The overlay's count plus the fallback's; an entry both hold counts twice.
  std::size_t Len() const override;
  std::optional<wendrel::schema::Entry> Lookup(wendrel::schema::SchemaID id) const override;
  std::optional<wendrel::schema::Entry> LookupByName(std::string_view name) const override;
  std::optional<zarvo::schema::ObjectDesc> LookupObject(wendrel::schema::SchemaID id) const override;
  std::optional<zarvo::schema::TypeDesc> LookupSchema(wendrel::schema::SchemaID id) const override;
  // The manifest's namespace, not the overlay's derived one.
  const std::string& Namespace() const override { return ns_; }
  // The overlay's and the fallback's namespaces, each once.
  std::vector<std::string> Namespaces() const override;
  std::optional<wendrel::schema::Entry> Resolve(std::string_view ns, wendrel::schema::SchemaID id) const override;
  std::optional<wendrel::schema::Entry> ResolveByName(std::string_view ns, std::string_view name) const override;

  const ReaderPtr& Fallback() const { return fallback_; }

 private:
  std::shared_ptr<wendrel::schema::Set> overlay_;
  ReaderPtr fallback_;
  std::string ns_;
};

// The overlay's namespace for a manifest namespace: its last dotted part,
// lower-cased, every byte other than a letter or digit made "_"; "app" when
// that is empty or does not begin with a letter.
std::string OverlayNamespace(std::string_view manifest_namespace);

// The type and object descriptors of a native record type under `name` and
// `schema_id`: one scalar field per exported field, named by its JSON tag
// (the field's own name when the tag is missing, empty or "-"), typed by the
// host's name of its type. Any other type gives no fields.
std::pair<zarvo::schema::TypeDesc, zarvo::schema::ObjectDesc> BuildDescriptors(const zarvo::schema::NativeType* type,
                                                                               std::string_view name,
                                                                               std::uint64_t schema_id);

// The reader an app is to use: `current` unchanged when the manifest has no
// schema references, else a combined reader over a new overlay holding each
// referenced descriptor, in front of `current`.
zarvo::base::Result<ReaderPtr> RegisterAppSchemas(const domain::AppManifest& manifest,
                                                  const std::map<std::string, domain::AppObjectDescriptor>& descriptors,
                                                  ReaderPtr current);

}  // namespace quillnest::zarvoapp
