// Where a git remote's URL leads, read by the rules git itself uses to pick
// a transport: a repository or bundle on this machine, a host a network
// transport connects to, or something whose reach cannot be told (a remote
// helper, a scheme git hands to a program of its own). The agent's
// permission step, which puts a pull from outside the roots to the user,
// and the project's pull, which refuses one the user did not confirm, read
// a remote with these functions, so the step that asks and the service that
// acts agree on where a pull goes.
//
// Stateless and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillnest::git::remote {

enum class RemoteKind {
  kLocal,    // a folder or bundle file on this machine
  kHost,     // a host reached over ssh, git, http(s) or ftp(s)
  kUnknown,  // a remote helper ("<transport>::<address>"), another scheme, no path
};

struct RemoteURL {
  RemoteKind kind = RemoteKind::kUnknown;
  // kLocal: the path git opens, as written (a file URL's path decoded):
  // absolute, relative to the folder git runs in, or beginning with "~".
  std::string path{};
  // kHost: the transport ("ssh", "git", "http", "https", "ftp", "ftps"),
  // the host without brackets or user, and the port (the transport's
  // default when none is written).
  std::string scheme{};
  std::string host{};
  std::string port{};
};

// Reads a remote's URL (as `git ls-remote --get-url` prints it, or as a
// pull's remote argument gives it when it names no configured remote):
// "<scheme>://..." by its scheme, letter case counting as git counts it;
// "<transport>::..." is a remote helper; a text with no ":" before its first
// "/" is a path; "[user@]host:path" is ssh.
RemoteURL ReadRemoteURL(std::string_view url);

// The absolute, lexically cleaned path a local remote's `path` opens: a
// relative one below `dir` (the folder git runs in), "~" and "~/..." below
// `home`, "~user/..." below that user's home, as git expands them. Nullopt
// when it cannot be told (no `dir` or `home`, an unknown user).
std::optional<std::string> LocalRemotePath(std::string_view path, std::string_view dir, std::string_view home);

}  // namespace quillnest::git::remote
