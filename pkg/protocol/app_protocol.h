// App protocols: the schemas an installed app brings, checked and numbered
// in a namespace of the app's own.
//
// An app declares its schemas twice: in its manifest (name, content hash,
// local id of each) and, optionally, in a descriptor table that gives each
// schema's structure. The content hash ties the two together: it is the
// lowercase hexadecimal SHA-256 of the schema's canonical encoding, the
// compact JSON of its object descriptor (keys in declaration order, empty
// members left out, "<", ">", "&", U+2028 and U+2029 escaped). The app code
// generator writes the hashes with the same encoding, so a generated app
// always passes the check.
//
// Everything here except the Manager operations is a pure function over its
// arguments and may run anywhere.
#pragma once

#include <map>
#include <string>

#include "pkg/domain/gen/app.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"

namespace quillnest::protocol {

// An app's descriptor table: schema name → the schema's structure.
using AppDescriptorTable = std::map<std::string, domain::AppObjectDescriptor>;

// A checked protocol, ready to register: the manifest's declarations with
// the protocol hash, and the converted descriptor table.
struct AppProtocolRegistration {
  domain::AppProtocolDescriptor Descriptor;
  std::map<std::string, zarvo::schema::ObjectDesc> Schemas;
};

// The binary interface every app protocol is registered with.
inline constexpr std::string_view kAppAbiName = "quillnest.app";
inline constexpr std::string_view kAppAbiEncoding = "tbc";

// The table converted into object descriptors. Every entry must be keyed by
// its own non-empty name, carry a schema id above 0 and name all its
// fields; the first bad entry fails the whole table.
zarvo::base::Result<std::map<std::string, zarvo::schema::ObjectDesc>> AppObjectDescriptors(
    const AppDescriptorTable& table);

// The canonical encoding of an object descriptor and its schema hash (64
// lowercase hexadecimal digits).
std::string CanonicalObjectJSON(const zarvo::schema::ObjectDesc& object);
std::string AppSchemaHash(const zarvo::schema::ObjectDesc& object);

// Checks the table against the manifest's schema references (each must have
// a descriptor whose hash it carries, and the table may hold nothing else)
// and builds the registration. The protocol hash depends only on the
// objects' names and encodings, not on any order.
zarvo::base::Result<AppProtocolRegistration> ValidateAppSchemaDescriptors(const domain::AppManifest& manifest,
                                                                          const AppDescriptorTable& table);

// Checks a registration's metadata, schema references, callables, events
// and projections; the first problem is returned. The hash is not
// recomputed. A callable names both its request and its response schema or
// neither; "void" stands for no value and names no schema.
zarvo::base::Status ValidateAppProtocol(const AppProtocolRegistration& registration);

}  // namespace quillnest::protocol
