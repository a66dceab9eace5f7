// Writers of their own for types on hot paths.
//
// The engine walks a value by its type's description, one member and one
// element at a time. A type whose values are large and uniform (pages of
// table rows, say) can be written much faster by code that knows its shape.
// Such a writer must append exactly the text the engine's own walk would
// append under the same options, compact (indentation is applied after it);
// it is a speed device, never a change of format. A writer that cannot
// promise that for some value returns false: whatever it appended is dropped
// and the engine writes the value itself, so failures and their JSON
// Pointers stay the engine's.
#pragma once

#include <string>

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace zarvo::transport {

using JSONOwnWriter = bool (*)(const void* value, std::string& out, const JSONWriteOptions& options);

// Registers (or, with nullptr, removes) the writer of `t`'s values; safe
// from any thread, it takes effect for writes that begin after it.
void SetJSONOwnWriter(const schema::NativeType* t, JSONOwnWriter writer);

}  // namespace zarvo::transport
