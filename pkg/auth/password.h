// Password hashing with bcrypt (cost 10), in the standard "$2b$10$..." text
// form, through the system's crypt library.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::auth {

inline constexpr int kBcryptCost = 10;

// A fresh salted hash; "auth: hash password: %w" on failure. Each call draws
// a new salt, so the same password never hashes to the same text twice.
zarvo::base::Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `hash`. An empty or malformed hash matches
// nothing. The comparison takes the same time wherever the texts differ.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace quillnest::auth
