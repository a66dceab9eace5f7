// The rules a tool server's configuration must pass before anything uses
// it, whether two configurations reach the same server, and the
// environment a tool server's child process is started with.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/mcp.h"
#include "zarvo/base/error.h"

namespace quillnest::mcp {

inline constexpr std::string_view kTransportStdio = "stdio";
inline constexpr std::string_view kTransportHTTP = "http";

// No error, or the first rule the configuration breaks: the name is
// required; an "http" server needs a parseable http or https URL with a
// host and, when set, a parseable proxy with a host; a "stdio" server needs
// a command. Arguments and environment are not checked.
zarvo::base::Status ValidateConfig(const domain::McpServerConfig& cfg);

// True when `next` reaches the same server as `current`, so that an open
// session may be kept: same transport and the same command, arguments and
// environment, or the same URL, proxy and headers. Id, name and the enabled
// flag are never compared.
bool SameEndpoint(const domain::McpServerConfig& current, const domain::McpServerConfig& next);

// True when `name` may carry one of the host's secrets (util::IsSensitiveName).
bool IsSensitiveEnvName(std::string_view name);

// `entries` ("NAME=value") without those whose name is sensitive. Entries
// without "=" or starting with "=" are kept.
std::vector<std::string> ScrubEnv(std::vector<std::string> entries);

// `entries` with the configured values laid over them: a non-empty value
// sets its name, an empty one removes it. Without configured values the
// list comes back as it was; otherwise one entry per name, sorted by name.
std::vector<std::string> MergeEnv(std::vector<std::string> entries,
                                  const std::map<std::string, std::string>& configured);

// What a stdio server's child gets: this process's environment without the
// program's secrets or any sensitive name, plus the server's own `Env`.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& configured);

// The parts of a URL the checks read, split the way the configuration's
// writers expect of a URL parser ("host:port" alone reads "host" as the
// scheme; a leading segment with a colon and no scheme does not parse).
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without port and user information
  std::string port;
};
zarvo::base::Result<ParsedURL> ParseURL(std::string_view text);

}  // namespace quillnest::mcp
