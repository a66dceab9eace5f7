// Text renderings of the file tools' replies: glob, grep, read and the
// two-phase remove. The project's file calls and the file-system actor's
// twin calls answer with the same records, so one rendering serves both.
// Texts from the reply are copied verbatim; nothing is escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/domain/gen/filesystem.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::converter {

// A grep content line is cut after this many code points.
inline constexpr std::size_t kMaxGrepLineRunes = 500;
// A remove preview lists at most this many entries.
inline constexpr std::size_t kMaxRmPreviewEntries = 20;

// Paths one per line, a truncation line, "(%d files)"; "(no matches)" when
// there are none; the note after an empty line.
zarvo::base::Result<std::string> GlobConverter(const zarvo::schema::Any& value);
// The layout "Output_mode" names: "count", "files" (also when empty) or
// content (any other mode); the note after an empty line.
zarvo::base::Result<std::string> GrepConverter(const zarvo::schema::Any& value);
// Numbered lines "%5d│%s", a truncation line naming the offset to go on
// from, the note; "(empty file)" alone when there is no line.
zarvo::base::Result<std::string> ReadConverter(const zarvo::schema::Any& value);
// What was removed, or the preview of what would be.
zarvo::base::Result<std::string> RmConverter(const zarvo::schema::Any& value);

// The line itself up to kMaxGrepLineRunes code points, else its first ones
// and "... (+%d more chars)".
std::string TruncateLine(std::string_view line);
std::string FormatGrepFiles(const domain::FileSystemGrepResp& resp);
std::string FormatGrepCount(const domain::FileSystemGrepResp& resp);
std::string FormatGrepContent(const domain::FileSystemGrepResp& resp);
std::string FormatRmPreview(const domain::FileSystemRmResp& resp);

}  // namespace quillnest::converter
