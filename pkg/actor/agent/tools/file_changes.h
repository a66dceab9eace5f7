// The records of what a tool call changed in the project's files: path,
// added and removed line counts and a diff in unified-diff hunk form, for
// the turn's file changes and the step that made them.
//
// Writes and removals are diffed against the file as it was, read before
// the call; edits bring their own hunks. Nothing here fails: an input or
// reply that does not fit gives fewer records, or one without a diff.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/filesystem.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::tools {

inline constexpr std::string_view kCallProjectWrite = "project.write";
inline constexpr std::string_view kCallProjectEdit = "project.edit";
inline constexpr std::string_view kCallProjectRead = "project.read";

// "Path" of an input object, any letter case; empty when there is none.
std::string FilePathFromInput(std::string_view input);
// "Path" and "Content"; both empty when the input does not decode.
std::pair<std::string, std::string> FileWriteArgs(std::string_view input);
// CR LF, then any lone CR, as LF.
std::string NormalizeLineEndings(std::string_view text);
// "@@ -a,b +c,d @@" and the hunk's lines, joined by line feeds.
std::string HunksToUnifiedDiff(std::span<const domain::FileSystemEditHunk> hunks);

// Whether the router reads the file before the call: writes and removals
// that name a path.
bool NeedsPreRead(const PendingToolCall& call);

// The records of a successful call; `before` is the file's content read
// before it, when that read succeeded.
std::vector<domain::TurnFileChange> FileChangesFromResult(const zarvo::schema::Any& reply,
                                                          const std::optional<std::string>& before,
                                                          const PendingToolCall& call);

// The file's content through "project.read" on `service`, under `parent`
// with a limit of 300 s of `clock`; nullopt on any failure.
std::optional<std::string> ReadFileContent(const wendrel::concurrency::ContextPtr& parent,
                                           const wendrel::actor::PlannerPtr& planner,
                                           const wendrel::actor::RefPtr& service, std::string_view path,
                                           wendrel::concurrency::Clock& clock);

}  // namespace quillnest::agent::tools
