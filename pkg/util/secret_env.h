// The secrets the program may be given through its environment, and the
// environment its children get: the same as the program's, without them.
//
// A secret in the environment would otherwise reach every command, git,
// tool server and shell session the program starts, and so any model that
// runs `env`; and a process of the same user reads the program's starting
// environment from /proc until it is overwritten.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/envvars/envvars.h"

namespace quillnest::util {

// The variables that carry a secret. The code that needs one reads it with
// SecretEnv; no child ever gets them.
inline constexpr std::string_view kJWTSecretEnv = envvars::kJWTSecret;
inline constexpr std::string_view kAdminPasswordEnv = envvars::kAdminPassword;
inline constexpr std::string_view kPeerSecretEnv = envvars::kPeerSecret;

// True for the name of one of the variables above.
bool IsSecretEnvName(std::string_view name);

// Moves the secrets out of this process's environment: their values are
// kept for SecretEnv, their text in the environment is overwritten and the
// variables are unset. For the program's start, before any thread runs
// (nothing may read the environment while it changes). Later calls keep
// what the first one took.
void TakeSecretEnv();

// The value of the secret variable `name`: what TakeSecretEnv took, or, in
// a process that never took them, the environment's; nullopt when unset.
std::optional<std::string> SecretEnv(std::string_view name);

// `entries` ("NAME=value") without the secret variables.
std::vector<std::string> WithoutSecrets(std::vector<std::string> entries);

// This process's environment without the secret variables: what a child
// is given.
std::vector<std::string> ChildEnvironment();

}  // namespace quillnest::util
