// App protocols: conversion of descriptor tables, the content hashes, the
// checks of a registration, and the Manager operations that number an app's
// schemas in its own namespace.
#include "pkg/protocol/app_protocol.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkg/protocol/manager.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::protocol {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// One incremental SHA-256 over any number of pieces.
class Sha256 {
 public:
  // The digest is started here, so calls run as any number of Update calls followed by one
  // HexDigest. Finalising ends the computation and nothing restarts it, so an object serves for a
  // single hash.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // The object owns the raw context; a copy would free the same context a second time.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }
  // Lowercase hexadecimal, 64 characters.
  std::string HexDigest() {
    // The buffer is sized for the largest digest the library makes, and `size` receives the real
    // length: 32 bytes for SHA-256, hence 64 characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &size);
    std::string hex;
    hex.reserve(2 * size);
    // The zero padding keeps two digits per byte: 10 becomes "0a", not "a", which would shorten
    // the text and make it ambiguous.
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Folds only A to Z, independent of locale, which is enough for hexadecimal text: "AB12" equals
// "ab12". Texts of different length are never equal.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The signed ids of the app records become the unsigned ids of the
// descriptors, bit for bit.
std::uint64_t Unsigned(std::int64_t id) { return static_cast<std::uint64_t>(id); }

// A type descriptor converted; the first failure at any depth comes back
// unchanged, so its text does not say how deep it was.
zb::Result<zs::TypeDesc> ConvertType(const domain::AppTypeDescriptor& in) {
  // Only the kind is compulsory at each level; a missing name or class name is carried over as it
  // is.
  if (in.Kind.empty()) return zb::Fail("type kind is required");
  zs::TypeDesc out;
  out.kind = in.Kind;
  out.name = in.Name;
  // Ids inside a type are not range-checked here, unlike the schema id of the whole object: -1
  // would become 18446744073709551615.
  out.type_id = Unsigned(in.TypeID);
  out.class_name = in.ClassName;
  out.class_id = Unsigned(in.ClassID);
  // Pairs each optional child with its destination so that one loop serves all three. The order
  // also decides which failure is reported first: element, then key, then value.
  const std::pair<const zs::Box<domain::AppTypeDescriptor>*, zs::Box<zs::TypeDesc>*> nested[] = {
      {&in.Element, &out.element}, {&in.Key, &out.key}, {&in.Value, &out.value}};
  for (const auto& [from, to] : nested) {
    // An absent child is no error; its counterpart in the result simply stays unset.
    if (!*from) continue;
    zb::Result<zs::TypeDesc> converted = ConvertType(**from);
    if (!converted) return zb::Fail(converted.error());
    *to = std::move(*converted);
  }
  return out;
}

// The names the manifest's references declare.
std::set<std::string, std::less<>> DeclaredNames(const std::vector<domain::AppSchemaRef>& refs) {
  // A set counts a name repeated in the manifest once, which the size comparison in
  // ValidateAppSchemaDescriptors relies on.
  std::set<std::string, std::less<>> names;
  for (const domain::AppSchemaRef& ref : refs) names.insert(ref.Name);
  return names;
}

// "void" is the built-in name of no value: the manifest writes it for a
// callable without request or response, and an event may carry it. It names
// no schema of the app.
constexpr std::string_view kVoidSchema = "void";

// `what` goes into the message as written, for example "callable request" or "event". The
// transparent comparator of `declared` lets a string_view be looked up without building a string.
zb::Status CheckReference(std::string_view what, std::string_view id, std::string_view schema,
                          const std::set<std::string, std::less<>>& declared) {
  // An empty name passes here, so a caller for which the schema is compulsory has to test for that
  // itself, as the projection loop does.
  if (schema.empty() || schema == kVoidSchema || declared.contains(schema)) return {};
  return zb::Fail(
      fmt::format("app protocol {} {} references unknown schema {}", what, zb::Quote(id), zb::Quote(schema)));
}

}  // namespace

zb::Result<std::map<std::string, zs::ObjectDesc>> AppObjectDescriptors(const AppDescriptorTable& table) {
  std::map<std::string, zs::ObjectDesc> objects;
  for (const auto& [key, descriptor] : table) {
    // Rejecting ids of 0 and below here is what lets the later conversion to unsigned keep the
    // value unchanged.
    if (key.empty() || key != descriptor.Name || descriptor.SchemaID <= 0) {
      return zb::Fail(fmt::format("app schema descriptor {} has invalid name or schema ID", zb::Quote(key)));
    }
    zs::ObjectDesc object;
    object.kind = descriptor.Kind;
    object.name = descriptor.Name;
    object.schema_id = Unsigned(descriptor.SchemaID);
    object.fields.reserve(descriptor.Fields.size());
    for (const domain::AppFieldDescriptor& field : descriptor.Fields) {
      if (field.Name.empty())
        return zb::Fail(fmt::format("app schema descriptor {} has unnamed field", zb::Quote(key)));
      zb::Result<zs::TypeDesc> type = ConvertType(field.Type);
      if (!type) {
        // Adds the location that ConvertType leaves out, keeping the original error as the cause.
        // A list field "items" of schema "Note" whose element has no kind reads: app schema
        // descriptor "Note" field "items": type kind is required.
        return zb::Fail(zb::Error::Wrap(fmt::format("app schema descriptor {} field {}: {}", zb::Quote(key),
                                                    zb::Quote(field.Name), type.error().Text()),
                                        type.error()));
      }
      zs::FieldDesc converted;
      converted.name = field.Name;
      converted.type = std::move(*type);
      converted.description = field.Description;
      converted.is_private = field.Private;
      converted.optional = field.Optional;
      object.fields.push_back(std::move(converted));
    }
    objects.emplace(key, std::move(object));
  }
  return objects;
}

std::string CanonicalObjectJSON(const zs::ObjectDesc& object) {
  // The strict writer gives exactly the canonical form: declaration order,
  // empty members left out, "fields" always a list, Go-style escaping. An
  // object descriptor always encodes.
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(object);
  return json ? *json : std::string();
}

// The hash is taken over the converted descriptor, so a change in conversion or encoding changes
// it and makes manifests with the former hash fail the check.
std::string AppSchemaHash(const zs::ObjectDesc& object) {
  Sha256 sha;
  sha.Update(CanonicalObjectJSON(object));
  return sha.HexDigest();
}

zb::Result<AppProtocolRegistration> ValidateAppSchemaDescriptors(const domain::AppManifest& manifest,
                                                                 const AppDescriptorTable& table) {
  // Conversion comes first because the hashes are computed from converted objects. Callables,
  // events and projections are only copied below; their references are checked when
  // ValidateAppProtocol runs, which RegisterAppProtocol does itself.
  zb::Result<std::map<std::string, zs::ObjectDesc>> objects = AppObjectDescriptors(table);
  if (!objects) return zb::Fail(objects.error());
  for (const domain::AppSchemaRef& ref : manifest.Schemas) {
    auto it = objects->find(ref.Name);
    if (it == objects->end()) return zb::Fail(fmt::format("app schema {} descriptor is missing", zb::Quote(ref.Name)));
    // Upper-case digits in the manifest are accepted, and the reference is later copied with its
    // spelling unchanged.
    if (!EqualIgnoringCase(ref.Hash, AppSchemaHash(it->second))) {
      return zb::Fail(fmt::format("app schema {} hash mismatch", zb::Quote(ref.Name)));
    }
  }
  // Each declared name was found above, so equal counts mean equal sets. References A and B
  // against a table of A, B and C give 2 and 3 and fail. A reference listed twice still passes
  // here and is refused as a duplicate by ValidateAppProtocol.
  if (DeclaredNames(manifest.Schemas).size() != objects->size()) {
    return zb::Fail("app protocol contains undeclared schema descriptors");
  }
  // The map iterates in byte-wise ascending name order.
  Sha256 protocol_hash;
  // The encodings are joined without a separator: for schemas "a" and "b" the digest covers the
  // JSON of "a" directly followed by that of "b". This must happen before the objects are moved
  // into the registration.
  for (const auto& [name, object] : *objects) protocol_hash.Update(CanonicalObjectJSON(object));

  AppProtocolRegistration registration;
  domain::AppProtocolDescriptor& d = registration.Descriptor;
  d.Namespace = manifest.Namespace;
  d.ProtocolVersion = manifest.ProtocolVersion;
  d.SchemaHash = protocol_hash.HexDigest();
  d.Abi.Name = std::string(kAppAbiName);
  d.Abi.Version = manifest.ProtocolVersion;
  d.Abi.Encoding = std::string(kAppAbiEncoding);
  d.Schemas = manifest.Schemas;
  d.Callables = manifest.Callables;
  d.Events = manifest.Events;
  d.Projections = manifest.Projections;
  registration.Schemas = std::move(*objects);
  return registration;
}

// Schemas are checked before everything else because that pass fills `seen`, the set against which
// callables, events and projections are then resolved.
zb::Status ValidateAppProtocol(const AppProtocolRegistration& registration) {
  const domain::AppProtocolDescriptor& d = registration.Descriptor;
  if (d.Namespace.empty() || d.ProtocolVersion <= 0 || d.SchemaHash.empty()) {
    return zb::Fail("app protocol metadata is incomplete");
  }
  std::set<std::string, std::less<>> seen;
  // Remembers which schema first took an id, so that a clash can name both sides.
  std::map<std::uint64_t, std::string> name_of_id;
  for (const domain::AppSchemaRef& ref : d.Schemas) {
    if (ref.Name.empty() || ref.Hash.empty()) return zb::Fail("app protocol schema reference is incomplete");
    if (!seen.insert(ref.Name).second)
      return zb::Fail(fmt::format("duplicate app protocol schema {}", zb::Quote(ref.Name)));
    auto it = registration.Schemas.find(ref.Name);
    if (it == registration.Schemas.end()) {
      return zb::Fail(fmt::format("app protocol schema {} descriptor is missing", zb::Quote(ref.Name)));
    }
    const zs::ObjectDesc& object = it->second;
    if (object.schema_id == 0)
      return zb::Fail(fmt::format("app protocol schema {} has no schema ID", zb::Quote(ref.Name)));
    // An unnamed object is tolerated because the map key already identifies it; a name that is
    // present has to agree with the reference.
    if (!object.name.empty() && object.name != ref.Name) {
      return zb::Fail(
          fmt::format("app protocol schema {} descriptor name is {}", zb::Quote(ref.Name), zb::Quote(object.name)));
    }
    // emplace leaves an existing entry alone, so `earlier` still holds the first owner. If "Note"
    // and then "Task" both carry id 7, the message names "Note", "Task" and 7.
    auto [earlier, fresh] = name_of_id.emplace(object.schema_id, ref.Name);
    if (!fresh) {
      return zb::Fail(fmt::format("app protocol schemas {} and {} share schema ID {}", zb::Quote(earlier->second),
                                  zb::Quote(ref.Name), object.schema_id));
    }
  }
  // `seen` holds distinct names that each have a descriptor, so a differing size can only mean
  // extra descriptors.
  if (registration.Schemas.size() != seen.size()) {
    return zb::Fail("app protocol contains undeclared schema descriptors");
  }
  std::set<std::string, std::less<>> callables;
  for (const domain::AppCallableDescriptor& c : d.Callables) {
    // Compares emptiness, not content. "void" counts as named, so request "void" with response
    // "Note" passes, while an empty request with response "Note" is refused.
    if (c.ID.empty() || c.RequestSchema.empty() != c.ResponseSchema.empty()) {
      return zb::Fail("app protocol callable is incomplete");
    }
    if (!callables.insert(c.ID).second)
      return zb::Fail(fmt::format("duplicate app protocol callable {}", zb::Quote(c.ID)));
    if (auto st = CheckReference("callable request", c.ID, c.RequestSchema, seen); !st) return st;
    if (auto st = CheckReference("callable response", c.ID, c.ResponseSchema, seen); !st) return st;
  }
  for (const domain::AppEventDescriptor& e : d.Events) {
    // Unlike a projection, an event may leave its payload schema empty; CheckReference lets that
    // through.
    if (e.ID.empty()) return zb::Fail("app protocol event is incomplete");
    if (auto st = CheckReference("event", e.ID, e.PayloadSchema, seen); !st) return st;
  }
  for (const domain::AppProjectionDescriptor& p : d.Projections) {
    // The payload must be named, but "void" satisfies this and is then accepted by CheckReference.
    if (p.ID.empty() || p.PayloadSchema.empty()) return zb::Fail("app protocol projection is incomplete");
    if (auto st = CheckReference("projection", p.ID, p.PayloadSchema, seen); !st) return st;
  }
  return {};
}

// Validation runs before RegisterExternal, so a refused protocol never gets that far. Only the
// namespace and the map from name to id are passed on; hashes and structures serve the checks
// alone.
zb::Status Manager::RegisterAppProtocol(const AppProtocolRegistration& registration) {
  if (auto st = ValidateAppProtocol(registration); !st) return st;
  std::map<std::string, std::uint64_t> ids;
  for (const domain::AppSchemaRef& ref : registration.Descriptor.Schemas) {
    auto it = registration.Schemas.find(ref.Name);
    const std::uint64_t id = it == registration.Schemas.end() ? 0 : it->second.schema_id;
    if (id == 0) return zb::Fail(fmt::format("app protocol schema {} has no schema ID", zb::Quote(ref.Name)));
    ids[ref.Name] = id;
  }
  return RegisterExternal(registration.Descriptor.Namespace, ids);
}

// Registers from the manifest alone, taking ids from its references. No descriptor table is
// involved, so neither hashes nor structures are compared on this path.
zb::Status Manager::RegisterAppManifest(const domain::AppManifest& manifest) {
  if (manifest.Namespace.empty()) return zb::Fail("app manifest namespace cannot be empty");
  std::map<std::string, std::uint64_t> ids;
  for (const domain::AppSchemaRef& ref : manifest.Schemas) {
    if (ref.SchemaID == 0) return zb::Fail(fmt::format("app manifest schema {} has no schema ID", zb::Quote(ref.Name)));
    // Has to precede the unsigned conversion, after which a negative id would look like a very
    // large valid one.
    if (ref.SchemaID < 0)
      return zb::Fail(fmt::format("app manifest schema {} has invalid schema ID", zb::Quote(ref.Name)));
    ids[ref.Name] = Unsigned(ref.SchemaID);
  }
  // A manifest without schemas succeeds without calling RegisterExternal. RegisterAppProtocol
  // differs: it makes that call even with an empty map.
  if (ids.empty()) return {};
  return RegisterExternal(manifest.Namespace, ids);
}

// Needs only the namespace, the same key both registration paths hand to RegisterExternal.
zb::Status Manager::UnregisterAppProtocol(std::string_view ns) { return UnregisterExternal(ns); }

}  // namespace quillnest::protocol
