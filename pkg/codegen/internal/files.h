// File access shared by the code generator's steps.
//
// A generated project may hold links put there by anyone who can write the
// folder; a write must never reach through one. WriteFile therefore writes
// a fresh temporary file beside the target (created exclusively, never
// following a link) and renames it onto the target: a link standing at the
// target's name is replaced, its target is untouched.
//
// Pure functions of the file system; any thread may call them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::codegen::internal {

// Replaces `path` with `bytes`, permission bits `mode` (before the
// process's mask, as a plain create would give). The parent folder must
// exist. On failure `path` keeps what it held.
zarvo::base::Status WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// The whole file. The error's text is the system's message, for example
// "no such file or directory"; NotFound tells that case apart.
zarvo::base::Result<std::string> ReadFile(const std::string& path);
bool NotFound(const zarvo::base::Error& error);

// True when `path` exists and is a symbolic link.
bool IsSymlink(const std::string& path);

// 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

}  // namespace quillnest::codegen::internal
