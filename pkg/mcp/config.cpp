// Configuration checks, endpoint comparison and the child environment of a
// tool server.
#include "pkg/mcp/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pkg/util/secret_env.h"
#include "pkg/util/sensitive_name.h"
#include "zarvo/base/text.h"

namespace quillnest::mcp {
namespace {

namespace zb = zarvo::base;

// ValidateConfigTest compares these texts word for word, so a reworded one fails there.
constexpr std::string_view kErrNameRequired = "name is required";
constexpr std::string_view kErrHTTPConfig = "http transport requires Http config";
constexpr std::string_view kErrStdioConfig = "stdio transport requires Stdio config";
constexpr std::string_view kErrCommandRequired = "stdio.command is required";
constexpr std::string_view kErrURLHost = "http url must include a host";
constexpr std::string_view kErrProxyHost = "http proxy must include a host";

// The cast keeps a byte of 0x80 or above from reaching std::isalpha as a negative number, for
// which its behaviour is undefined.
bool IsSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Callers pass the whole input rather than what is left of it, so the message shows the URL as it
// was configured.
zb::Error ParseError(std::string_view text, std::string_view why) {
  return zb::Errorf("parse {}: {}", zb::Quote(text), why);
}

// Maps compare equal when they have as many entries and every name of `a`
// has the same value in `b`, a missing name counting as the empty value.
bool SameMap(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  // The loop walks only the names of `a`; without this check an empty `a` would equal every `b`.
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if ((it == b.end() ? std::string_view{} : std::string_view(it->second)) != v) return false;
  }
  return true;
}

}  // namespace

zb::Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    // The cast matters here too: with a signed char, the bytes of UTF-8 text would be negative,
    // count as below 0x20 and be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return zb::Fail(ParseError(text, "net/url: invalid control character in URL"));
  }
  ParsedURL out;
  std::string_view rest = text;
  // The scheme: letters first, then letters, digits, "+", "-", "."; a text
  // that does not start that way has none.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // The first colon ends the scheme whatever follows it, so "localhost:8080/mcp" gets the scheme
    // "localhost" and leaves "8080/mcp", which has no host.
    if (c == ':') {
      if (i == 0) return zb::Fail(ParseError(text, "missing protocol scheme"));
      out.scheme = zb::ToLowerAscii(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (i == 0 ? !IsSchemeStart(c) : !IsSchemeChar(c)) break;
  }
  if (std::size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  if (out.scheme.empty()) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return zb::Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  if (!rest.starts_with("//")) return out;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" ends the user information. This has to come before the port is split off: in
  // "user:pw@h" the only colon belongs to the user part, and "pw@h" would become the port.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so its port is looked for only after the bracket.
  // "[::1]:8080" gives host "[::1]", brackets kept, and port "8080"; "[::1]8080" is refused.
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return zb::Fail(ParseError(text, "missing ']' in host"));
    std::string_view after = host.substr(end + 1);
    if (!after.empty() && after.front() != ':') return zb::Fail(ParseError(text, "invalid port after host"));
    out.port = after.empty() ? "" : std::string(after.substr(1));
    host = host.substr(0, end + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    out.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (!std::all_of(out.port.begin(), out.port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return zb::Fail(ParseError(text, fmt::format("invalid port {} after host", zb::Quote(":" + out.port))));
  }
  out.host = std::string(host);
  return out;
}

zb::Status ValidateConfig(const domain::McpServerConfig& cfg) {
  if (cfg.Name.empty()) return zb::Fail(std::string(kErrNameRequired));
  if (cfg.Transport == kTransportHTTP) {
    if (!cfg.Http) return zb::Fail(std::string(kErrHTTPConfig));
    zb::Result<ParsedURL> url = ParseURL(cfg.Http->URL);
    if (!url)
      return zb::Fail(zb::Wrapf(url.error(), "invalid http url {}: {}", zb::Quote(cfg.Http->URL), url.error().Text()));
    if (url->scheme != "http" && url->scheme != "https") {
      return zb::Fail(zb::Errorf("http url must use http/https scheme, got {}", zb::Quote(url->scheme)));
    }
    if (url->host.empty()) return zb::Fail(std::string(kErrURLHost));
    if (!cfg.Http->Proxy.empty()) {
      zb::Result<ParsedURL> proxy = ParseURL(cfg.Http->Proxy);
      if (!proxy) {
        return zb::Fail(
            zb::Wrapf(proxy.error(), "invalid http proxy {}: {}", zb::Quote(cfg.Http->Proxy), proxy.error().Text()));
      }
      // Also refuses "localhost:3128", which parses, but with "localhost" as its scheme and no
      // host.
      if (proxy->host.empty()) return zb::Fail(std::string(kErrProxyHost));
    }
    return {};
  }
  if (cfg.Transport == kTransportStdio) {
    if (!cfg.Stdio) return zb::Fail(std::string(kErrStdioConfig));
    if (cfg.Stdio->Command.empty()) return zb::Fail(std::string(kErrCommandRequired));
    return {};
  }
  // The transport is compared exactly, so "STDIO" ends up here and is quoted as it was written.
  return zb::Fail(zb::Errorf("transport must be {} or {}, got {}", zb::Quote(kTransportStdio),
                             zb::Quote(kTransportHTTP), zb::Quote(cfg.Transport)));
}

bool SameEndpoint(const domain::McpServerConfig& current, const domain::McpServerConfig& next) {
  if (current.Transport != next.Transport) return false;
  if (current.Transport == kTransportHTTP) {
    // Two missing records count as equal, one missing record as a difference; past this line both
    // can be read.
    if (!current.Http || !next.Http) return !current.Http && !next.Http;
    // The URLs are compared as text and not through ParseURL, so a change of case alone in the
    // host already makes another endpoint.
    return current.Http->URL == next.Http->URL && current.Http->Proxy == next.Http->Proxy &&
           SameMap(current.Http->Headers, next.Http->Headers);
  }
  if (current.Transport == kTransportStdio) {
    if (!current.Stdio || !next.Stdio) return !current.Stdio && !next.Stdio;
    return current.Stdio->Command == next.Stdio->Command && current.Stdio->Args == next.Stdio->Args &&
           SameMap(current.Stdio->Env, next.Stdio->Env);
  }
  // A transport that is neither of the two never matches, not even when a configuration is
  // compared with itself.
  return false;
}

bool IsSensitiveEnvName(std::string_view name) { return util::IsSensitiveName(name); }

std::vector<std::string> ScrubEnv(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& e) {
    // The first "=" ends the name, so a value may contain more of them.
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    return IsSensitiveEnvName(std::string_view(e).substr(0, eq));
  });
  return entries;
}

std::vector<std::string> MergeEnv(std::vector<std::string> entries,
                                  const std::map<std::string, std::string>& configured) {
  // Returning here keeps the order, repeated names and entries without a name; the map below would
  // lose all three.
  if (configured.empty()) return entries;
  std::map<std::string, std::string> merged;
  for (const std::string& e : entries) {
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // A later entry of the same name replaces an earlier one, and "A=b=c" is stored as "A" with
    // the value "b=c".
    merged[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const auto& [name, value] : configured) {
    if (value.empty()) {
      // Removing a name the environment does not have changes nothing, so an empty value may be
      // configured for any name.
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& configured) {
  // ChildEnvironment already leaves out the program's own secrets; the
  // scrub then drops every other name that looks like one. A configured
  // value is the administrator's choice and always reaches the child.
  return MergeEnv(ScrubEnv(util::ChildEnvironment()), configured);
}

}  // namespace quillnest::mcp
