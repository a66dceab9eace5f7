// The JSON text of a page of rows, written straight from the cells.
//
// A read answers up to a thousand rows of text cells; walked by the JSON
// engine one element at a time, their encoding cost more than the rest of
// the call around the database. This writer knows the shape: it sizes the
// buffer once from the cells, copies each cell that needs no escaping as it
// is, and leaves the rare one that does to the engine's own string quoting,
// so the text is byte for byte what the engine writes.
#pragma once

#include <string>

#include "pkg/domain/gen/dbclient.h"

namespace zarvo::transport {
struct JSONWriteOptions;
}  // namespace zarvo::transport

namespace quillnest::dbclient {

// Appends the JSON text of `rows` under `options`. False (with `out` to be
// cut back by the caller) only where the engine itself fails: invalid UTF-8
// in a cell in the strict mode.
bool AppendRowsJSON(const domain::DbRows& rows, std::string& out, const zarvo::transport::JSONWriteOptions& options);

// Makes the JSON engine write every page of rows with AppendRowsJSON; safe
// to call again and from any thread.
void InstallRowsJSONWriter();

}  // namespace quillnest::dbclient
