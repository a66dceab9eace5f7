/*
 * Builds an app's schema set from its manifest and descriptors and layers it over the reader
 * already in force. Registration derives a namespace, converts the descriptors, fills a fresh set
 * and wraps it in a combined reader; a failure on the way returns an error and leaves the current
 * reader as it was. Lookups then try the overlay and go on to the fallback when it has no answer.
 * The fallback may be null, while the overlay is dereferenced unchecked and so must be present.
 */
#include "pkg/actor/zarvoapp/overlay.h"

#include <algorithm>
#include <set>

#include "pkg/actor/zarvoapp/errors.h"
#include "pkg/protocol/app_protocol.h"
#include "zarvo/base/text.h"

namespace quillnest::zarvoapp {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace ws = wendrel::schema;

std::size_t CombinedSchemaReader::Len() const { return overlay_->Len() + (fallback_ ? fallback_->Len() : 0); }

std::optional<ws::Entry> CombinedSchemaReader::Lookup(ws::SchemaID id) const {
  if (auto e = overlay_->Lookup(id)) return e;
  return fallback_ ? fallback_->Lookup(id) : std::nullopt;
}

// A name known to both layers yields the overlay's entry, which hides the fallback's entry by name
// but not by its id.
std::optional<ws::Entry> CombinedSchemaReader::LookupByName(std::string_view name) const {
  if (auto e = overlay_->LookupByName(name)) return e;
  return fallback_ ? fallback_->LookupByName(name) : std::nullopt;
}

std::optional<zs::ObjectDesc> CombinedSchemaReader::LookupObject(ws::SchemaID id) const {
  if (auto o = overlay_->LookupObject(id)) return o;
  return fallback_ ? fallback_->LookupObject(id) : std::nullopt;
}

std::optional<zs::TypeDesc> CombinedSchemaReader::LookupSchema(ws::SchemaID id) const {
  if (auto t = overlay_->LookupSchema(id)) return t;
  return fallback_ ? fallback_->LookupSchema(id) : std::nullopt;
}

std::vector<std::string> CombinedSchemaReader::Namespaces() const {
  // The overlay's names come first in their own order, followed by those of the fallback not seen
  // yet.
  std::vector<std::string> out = overlay_->Namespaces();
  if (!fallback_) return out;
  std::set<std::string> seen(out.begin(), out.end());
  for (std::string& ns : fallback_->Namespaces()) {
    // The set takes a copy of the name before the move, so the string is still whole when it is
    // tested.
    if (seen.insert(ns).second) out.push_back(std::move(ns));
  }
  return out;
}

// The overlay answers for the namespace its set was made with, not for the one Namespace returns:
// an app of "com.Notes" is resolved under "notes".
std::optional<ws::Entry> CombinedSchemaReader::Resolve(std::string_view ns, ws::SchemaID id) const {
  if (auto e = overlay_->Resolve(ns, id)) return e;
  return fallback_ ? fallback_->Resolve(ns, id) : std::nullopt;
}

std::optional<ws::Entry> CombinedSchemaReader::ResolveByName(std::string_view ns, std::string_view name) const {
  if (auto e = overlay_->ResolveByName(ns, name)) return e;
  return fallback_ ? fallback_->ResolveByName(ns, name) : std::nullopt;
}

std::string OverlayNamespace(std::string_view manifest_namespace) {
  const std::size_t dot = manifest_namespace.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? manifest_namespace : manifest_namespace.substr(dot + 1);
  std::string out;
  out.reserve(last.size());
  for (const char c : last) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
  // "x.2fa" leaves "2fa", which begins with a digit, and "tail." leaves nothing; both become the
  // fallback. An underscore in front is refused as well, so "x._a" also gives "app".
  if (out.empty() || out.front() < 'a' || out.front() > 'z') return std::string(kFallbackNamespace);
  return out;
}

std::pair<zs::TypeDesc, zs::ObjectDesc> BuildDescriptors(const zs::NativeType* type, std::string_view name,
                                                         std::uint64_t schema_id) {
  zs::ObjectDesc object;
  object.kind = zs::kKindStruct;
  object.name = std::string(name);
  object.schema_id = schema_id;
  if (type != nullptr && type->kind == zs::Kind::kRecord) {
    for (const zs::NativeField& f : type->Fields()) {
      if (!f.exported) continue;
      std::string field_name(f.name);
      // The name is the part of the tag before its first comma: "a,omitempty" gives "a". For
      // ",omitempty" the comma is at 0 and the name comes out empty, because the test for
      // emptiness looks at the whole tag.
      if (std::optional<std::string> tag = zs::LookupTag(f.tag, "json"); tag && !tag->empty() && *tag != "-") {
        field_name = tag->substr(0, tag->find(','));
      }
      zs::FieldDesc fd;
      fd.name = std::move(field_name);
      fd.type.kind = zs::kKindScalar;
      fd.type.name = f.type != nullptr ? f.type->written_name : std::string();
      object.fields.push_back(std::move(fd));
    }
  }
  zs::TypeDesc desc;
  desc.kind = zs::kKindStruct;
  desc.name = std::string(name);
  desc.type_id = schema_id;
  return {std::move(desc), std::move(object)};
}

zb::Result<ReaderPtr> RegisterAppSchemas(const domain::AppManifest& manifest,
                                         const std::map<std::string, domain::AppObjectDescriptor>& descriptors,
                                         ReaderPtr current) {
  // Returns before the namespace and descriptors are looked at, so an app without references is
  // not refused for either.
  if (manifest.Schemas.empty()) return current;
  zb::Result<std::shared_ptr<ws::Set>> set = ws::New(OverlayNamespace(manifest.Namespace));
  if (!set) return zb::Fail(set.error());
  // The whole table is converted before the first reference is looked up, so a conversion error is
  // reported ahead of a missing descriptor.
  zb::Result<std::map<std::string, zs::ObjectDesc>> converted = protocol::AppObjectDescriptors(descriptors);
  if (!converted) return zb::Fail(converted.error());
  for (const domain::AppSchemaRef& ref : manifest.Schemas) {
    auto it = converted->find(ref.Name);
    if (it == converted->end()) return zb::Fail(zb::Errorf(kErrSchemaDescriptorMissing, zb::Quote(ref.Name)));
    const zs::ObjectDesc& object = it->second;
    zs::TypeDesc desc;
    desc.kind = object.kind;
    desc.name = object.name;
    desc.type_id = object.schema_id;
    // The id comes from the descriptor, not from the reference. On a refusal the partly filled set
    // is dropped with this call, as no reader holds it yet.
    if (zb::Status st = (*set)->Register(object.schema_id, ref.Name, desc, object); !st) {
      return zb::Fail(zb::Wrapf(st.error(), kErrRegisterSchema, zb::Quote(ref.Name), st.error().Text()));
    }
  }
  return ReaderPtr(std::make_shared<CombinedSchemaReader>(*std::move(set), std::move(current), manifest.Namespace));
}

}  // namespace quillnest::zarvoapp
