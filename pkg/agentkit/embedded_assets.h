// The files the agent kit carries inside the program: the built-in cards
// under "builtin/cards/" and the mechanism prompts under "prompts/", each
// under its path relative to this folder of the source tree.
#pragma once

#include <span>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::agentkit {

// One embedded file. Both views point into the program image and stay valid
// for the whole run.
struct EmbeddedFile {
  std::string_view Path;  // "builtin/cards/mode/goal-mode.md"
  std::string_view Text;
};

// Every embedded file, sorted by path. Read only; safe from any thread.
std::span<const EmbeddedFile> EmbeddedAssets();

// The text of the file at `path` in `files`, or the error
// "open <path>: file does not exist".
zarvo::base::Result<std::string_view> ReadAsset(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace quillnest::agentkit
