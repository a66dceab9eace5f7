// What this build is: the version the program runs as, the build type and
// flavour, the commit and time it was built from, and the public version
// and channel it is published under. Fixed when the program is linked,
// except the version, which is read once at start (see Get).
#pragma once

#include <string>

namespace quillnest::version {

struct Info {
  // QUILLNEST_VERSION (trimmed) when set and not empty; else the trimmed
  // content of the file "version" in the working folder when it is not
  // empty; else "dev".
  std::string Version;
  std::string BuildType;    // "dev", "beta" or "release"
  std::string BuildFlavor;  // "internal"
  std::string Commit;       // 8 hexadecimal digits, or empty outside a checkout
  std::string BuildTime;    // UTC, RFC 3339
  bool Dirty = false;       // the link-time dirty text is exactly "true"
  std::string PublicVersion;
  std::string Channel;
};

// The same values on every call; the version is read on the first.
const Info& Get();

bool IsDev();
bool IsBeta();
bool IsRelease();

// The local protocol version: the version rule over this process's
// QUILLNEST_VERSION and "version" file, read once on first use. The peers,
// the schema-id manager and the model clients' user agent announce it.
const std::string& LocalVersion();

// The version rule over explicit inputs: `env` the variable's value (empty
// when unset), `file` the version file's content (empty when missing).
std::string ReadVersion(const std::string& env, const std::string& file);

}  // namespace quillnest::version
