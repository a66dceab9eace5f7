// The secret parts of URLs: the password of a proxy URL
// ("http://user:pass@proxy:8080") and a key carried inside an endpoint URL
// ("https://host/v1?api-key=..."), found and masked. Shared by the AI
// manager, which stores such URLs, and the pools, which show them.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::util {

// What is shown in place of a secret.
inline constexpr std::string_view kMaskedSecret = "********";

// Whether the URL holds a secret part: a user-info password (or a user-info
// without one, which can only be a token), or a query parameter named as a
// key, token, secret, password or signature ("api-key", "key", "token",
// "access_token", "sig", "x-api-key", "...-key" ...).
bool HasURLSecrets(std::string_view url);

// The URL with each secret part replaced by kMaskedSecret; unchanged when it
// holds none.
std::string MaskURLSecrets(std::string_view url);

}  // namespace quillnest::util
