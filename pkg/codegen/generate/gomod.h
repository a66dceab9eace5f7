// Upkeep of a generated project's go.mod: named after the app, a go
// directive at least the SDK's, the SDK required and replaced by a local
// folder (and, for a development checkout of the SDK that needs it, the
// script library replaced by its local folder too), then the toolchain's
// tidy step, best effort.
//
// The file is edited as lines of text; lines these rules do not touch stay
// in place. No state, no locks; the tidy step blocks its task for at most
// 30 seconds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::codegen::generate {

// The script library's module path; same owner as the SDK's.
inline constexpr std::string_view kZarvoModulePath = "github.com/quillnest/zarvo";
// The module name of the generator's template definition.
inline constexpr std::string_view kTemplateAppID = "app.default";

// Creates or repairs `project_dir`/go.mod for the module `module_name`
// building against `sdk_dir`, then runs "go mod tidy" when `tidy` is set.
// A go.mod that is a link is refused.
zarvo::base::Status EnsureGoMod(const std::string& project_dir, const std::string& module_name,
                                const std::string& sdk_dir, bool tidy = true);

struct GoModContent {
  std::string text;
  bool changed = false;
};
// The new text of the file at `go_mod_path`; `zarvo_rel` may be empty.
zarvo::base::Result<GoModContent> EnsureGoModContent(const std::string& go_mod_path, const std::string& module_name,
                                                     const std::string& go_version, const std::string& sdk_rel,
                                                     const std::string& zarvo_rel);

// Makes the first "replace <module> =>" line target `rel` (a target of
// ./vendor-sdk is kept), or appends an empty line and one; true on a change.
bool EnsureReplaceDirective(std::vector<std::string>& lines, std::string_view module, std::string_view rel);
// Drops every line naming the script library; true when one went.
bool RemoveStaleZarvoLines(std::vector<std::string>& lines);

// The version of the first "go <v>" line without "//" in the file.
zarvo::base::Result<std::string> ReadGoDirective(const std::string& go_mod_path);
zarvo::base::Result<std::string> ReadSDKGoVersion(const std::string& sdk_dir);
// The script library's folder for an SDK folder, or an error when there is
// none.
zarvo::base::Result<std::string> ResolveZarvoPath(const std::string& sdk_dir);

// Dotted versions compared number by number (missing or non-numeric parts
// count 0): negative, zero or positive.
int CompareGoVersion(std::string_view a, std::string_view b);
// `target` relative to `from`, "/"-separated, with "./" in front unless it
// begins "./" or "../"; the absolute target when no relative path exists.
std::string PortableRelPath(const std::string& from, const std::string& target);

// "go mod tidy" in `project_dir` with GOWORK=off, at most 30 seconds; does
// nothing when no go is on the search path. Its outcome is not reported.
void RunGoModTidy(const std::string& project_dir);

}  // namespace quillnest::codegen::generate
