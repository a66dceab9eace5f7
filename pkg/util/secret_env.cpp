// The secrets taken out of the environment at start, and environments
// without them.
#include "pkg/util/secret_env.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "zarvo/base/no_destructor.h"

extern char** environ;

namespace quillnest::util {

namespace {

constexpr std::array<std::string_view, 3> kSecretEnvNames = {kJWTSecretEnv, kAdminPasswordEnv, kPeerSecretEnv};

// The secrets TakeSecretEnv took. Written once, at start; the mutex only
// keeps a late reader of a test program sound.
struct Taken {
  std::mutex mu;
  bool taken = false;                                      // guarded by mu
  std::map<std::string, std::string, std::less<>> values;  // guarded by mu
};

Taken& TakenSecrets() {
  static zarvo::base::NoDestructor<Taken> taken;
  return *taken;
}

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool IsSecretEnvName(std::string_view name) {
  return std::find(kSecretEnvNames.begin(), kSecretEnvNames.end(), name) != kSecretEnvNames.end();
}

void TakeSecretEnv() {
  Taken& t = TakenSecrets();
  std::lock_guard lock(t.mu);
  if (t.taken) return;
  t.taken = true;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || !IsSecretEnvName(entry.substr(0, eq))) continue;
    t.values.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    // The starting environment's text stays in the process's memory after
    // unsetenv, where /proc shows it: blank it first.
    std::memset(*e + eq + 1, 0, entry.size() - eq - 1);
  }
  for (std::string_view name : kSecretEnvNames) ::unsetenv(std::string(name).c_str());
}

std::optional<std::string> SecretEnv(std::string_view name) {
  {
    Taken& t = TakenSecrets();
    std::lock_guard lock(t.mu);
    if (t.taken) {
      const auto it = t.values.find(name);
      if (it == t.values.end()) return std::nullopt;
      return it->second;
    }
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> WithoutSecrets(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) { return IsSecretEnvName(NameOf(entry)); });
  return entries;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsSecretEnvName(NameOf(*e))) out.emplace_back(*e);
  }
  return out;
}

}  // namespace quillnest::util
