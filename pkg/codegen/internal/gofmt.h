// Canonical layout for the Go files the generator assembles from its own
// templates (bundle and host callers): what gofmt would print for them.
//
// The templates mark the places gofmt aligns (struct fields, constant
// specs) with vertical tabs between cells, as the Go printer does for its
// tab writer. This formatter aligns those cells over runs of consecutive
// lines at one indentation (a column's width is its widest cell in the run
// plus one space), drops trailing blanks and repeated empty lines, and ends
// the file with one line feed. It checks that brackets balance; it is not a
// Go parser, and text outside these templates' shapes is passed on as is.
//
// A pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::codegen::internal {

zarvo::base::Result<std::string> FormatGeneratedGo(std::string_view text);

}  // namespace quillnest::codegen::internal
