// Reading a remote's URL as git reads it (see remote_url.h): the checks of
// git's transport choice in the order git makes them, for this platform.
#include "pkg/git/remote/remote_url.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <vector>

namespace quillnest::git::remote {

namespace {

// A character of a URL's scheme, the first one a letter.
bool SchemeChar(bool first, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// The scheme of "<scheme>://...", empty when the text is no such URL.
std::string_view URLScheme(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && SchemeChar(i == 0, url[i])) ++i;
  if (i == 0 || url.substr(i, 3) != "://") return {};
  return url.substr(0, i);
}

// Whether the text is "<transport>::<address>", which git hands to the
// remote helper named by the transport.
bool NamesHelper(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && SchemeChar(i == 0, url[i])) ++i;
  return i > 0 && url.substr(i, 2) == "::";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" decoded, as git decodes a URL before it reads it.
std::string Decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Transport {
  std::string_view scheme;
  std::string_view canonical;
  std::string_view port;
};
// The schemes git connects to a host with, by itself (ssh, git) or through
// its curl helper (http, https, ftp, ftps).
constexpr std::array<Transport, 8> kTransports = {{
    {"ssh", "ssh", "22"},
    {"git+ssh", "ssh", "22"},
    {"ssh+git", "ssh", "22"},
    {"git", "git", "9418"},
    {"http", "http", "80"},
    {"https", "https", "443"},
    {"ftp", "ftp", "21"},
    {"ftps", "ftps", "990"},
}};

// "[user@]host[:port]" or "[user@][v6][:port]" into a host remote.
RemoteURL HostRemote(std::string_view scheme, std::string_view port, std::string_view authority) {
  RemoteURL out{.kind = RemoteKind::kHost, .scheme = std::string(scheme), .host = {}, .port = std::string(port)};
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view written_port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return RemoteURL{};
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) written_port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) written_port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return RemoteURL{};
  if (!written_port.empty()) out.port = std::string(written_port);
  return out;
}

RemoteURL LocalRemote(std::string path) {
  if (path.empty()) return RemoteURL{};
  return RemoteURL{.kind = RemoteKind::kLocal, .path = std::move(path), .scheme = {}, .host = {}, .port = {}};
}

// A user's home folder from the user database; empty when unknown.
std::string HomeOf(const std::string& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::string Clean(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

RemoteURL ReadRemoteURL(std::string_view url) {
  if (url.empty() || NamesHelper(url)) return RemoteURL{};
  if (const std::string_view scheme = URLScheme(url); !scheme.empty()) {
    const std::string decoded = Decoded(url);
    const std::string_view rest = std::string_view(decoded).substr(scheme.size() + 3);
    if (scheme == "file") {
      // Whatever host the URL names is passed over: the path begins at the
      // first "/" after it.
      std::size_t from = 0;
      if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close != std::string_view::npos) from = close + 1;
      }
      const std::size_t slash = rest.find('/', from);
      if (slash == std::string_view::npos) return RemoteURL{};
      return LocalRemote(std::string(rest.substr(slash)));
    }
    for (const Transport& t : kTransports) {
      if (scheme != t.scheme) continue;
      const bool curl = t.canonical != "ssh" && t.canonical != "git";
      const std::size_t end = rest.find_first_of(curl ? "/?#" : "/");
      return HostRemote(t.canonical, t.port, rest.substr(0, end));
    }
    return RemoteURL{};
  }
  // Not a URL: a path unless a ":" comes before the first "/", which makes
  // it ssh's "[user@]host:path".
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
    return LocalRemote(std::string(url));
  }
  std::string_view authority = url.substr(0, colon);
  if (url.starts_with('[')) {
    // "[host]:path" and "[user@host:port]:path" keep their ":" inside.
    const std::size_t close = url.find(']');
    if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':') return RemoteURL{};
    std::string_view inner = url.substr(1, close - 1);
    if (const std::size_t at = inner.rfind('@'); at != std::string_view::npos) inner.remove_prefix(at + 1);
    // More than one ":" is an IPv6 address; one ends the host at its port.
    if (inner.find(':') != inner.rfind(':')) return HostRemote("ssh", "22", "[" + std::string(inner) + "]");
    authority = inner;
  }
  return HostRemote("ssh", "22", authority);
}

std::optional<std::string> LocalRemotePath(std::string_view path, std::string_view dir, std::string_view home) {
  if (path.empty()) return std::nullopt;
  if (path.starts_with('~')) {
    const std::size_t slash = path.find('/');
    const std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    const std::string base = user.empty() ? std::string(home) : HomeOf(user);
    if (base.empty() || !base.starts_with('/')) return std::nullopt;
    return Clean(slash == std::string_view::npos ? base : base + std::string(path.substr(slash)));
  }
  if (path.starts_with('/')) return Clean(std::string(path));
  if (dir.empty() || !dir.starts_with('/')) return std::nullopt;
  return Clean(std::string(dir) + "/" + std::string(path));
}

}  // namespace quillnest::git::remote
