// The app's descriptors: one object descriptor per struct of the app
// definition, each with a local schema id, and the manifest's references to
// them by name, content hash and id (`app.descriptors.json` and the
// manifest's "Schemas").
//
// Pure functions of the definition; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/appdef/appdef.h"
#include "pkg/domain/gen/app.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"

namespace quillnest::codegen {

using AppDescriptors = std::map<std::string, domain::AppObjectDescriptor>;

// Local schema ids lie from 128 up to 2^21 - 1.
inline constexpr std::uint64_t kFirstLocalSchemaID = 128;
inline constexpr std::uint64_t kLocalSchemaIDMask = 0x1FFFFF;

// The descriptors by struct name, or nothing when a callable's request or
// response (normalised) is neither empty, "void" nor a declared struct.
std::optional<AppDescriptors> GenerateDescriptorsFromAppDef(const appdef::AppDef& def);

std::vector<domain::AppFieldDescriptor> appFieldDescriptors(const std::vector<zarvo::schema::FieldDesc>& fields);
domain::AppTypeDescriptor appTypeDescriptorFromZarvo(const zarvo::schema::TypeDesc& t);

// Struct name to schema id: 64-bit FNV-1a of app id, a zero byte and the
// name, low 21 bits, moved up past 127 and past ids given to earlier
// structs. Depends only on the app id and the struct names in order.
std::map<std::string, std::uint64_t> appSchemaIDs(const appdef::AppDef& def);

// One reference per struct in declaration order, hashed over the canonical
// encoding the app protocol check recomputes; nothing when the descriptors
// are unavailable or do not convert.
std::optional<std::vector<domain::AppSchemaRef>> appSchemaRefs(const appdef::AppDef& def);

// The file's bytes: keys sorted, two-space indent, one final newline.
zarvo::base::Result<std::string> generateDescriptors(const AppDescriptors& descriptors);

// The same bytes straight from the definition, without the records between
// (what writing the file wants: a large app's records cost as much to build
// and free as the file to write); nothing when the descriptors are
// unavailable.
std::optional<std::string> generateDescriptorsFile(const appdef::AppDef& def);

}  // namespace quillnest::codegen
