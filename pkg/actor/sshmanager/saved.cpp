// The SSH manager's saved state: migration of secrets, views, folders and
// the typed-command history.
#include "pkg/actor/sshmanager/saved.h"

#include <algorithm>
#include <set>

namespace quillnest::sshmanager {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the terminal escape starting at `s[i]`, or 0: a control
// sequence (ESC '[' digits and semicolons, then a letter) or an operating
// system command (ESC ']' up to and including an optional bell).
std::size_t EscapeAt(std::string_view s, std::size_t i) {
  if (s[i] != '\x1b' || i + 1 >= s.size()) return 0;
  if (s[i + 1] == '[') {
    std::size_t j = i + 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
    return j < s.size() && IsAsciiLetter(s[j]) ? j + 1 - i : 0;
  }
  if (s[i + 1] == ']') {
    std::size_t j = i + 2;
    while (j < s.size() && s[j] != '\x07') ++j;
    if (j < s.size()) ++j;  // the bell ends it
    return j - i;
  }
  return 0;
}

}  // namespace

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool MoveSecretsOutOfHosts(std::vector<domain::SshHost>& hosts, std::map<std::string, SshCredential>& credentials) {
  bool moved = false;
  for (domain::SshHost& h : hosts) {
    if (h.Password.empty() && h.KeyPath.empty() && h.KeyData.empty()) continue;
    credentials[h.ID] = SshCredential{h.Password, h.KeyPath, h.KeyData};
    h.Password.clear();
    h.KeyPath.clear();
    h.KeyData.clear();
    moved = true;
  }
  return moved;
}

domain::SshHostView ViewOf(const domain::SshHost& host, const std::map<std::string, SshCredential>& credentials,
                           bool redact) {
  domain::SshHostView v;
  v.ID = host.ID;
  v.Name = host.Name;
  v.Group = host.Group;
  v.AgentInvisible = host.AgentInvisible;
  auto it = credentials.find(host.ID);
  v.HasCredential = it != credentials.end() && !it->second.Empty();
  if (!redact) {
    v.Host = host.Host;
    v.Port = host.Port;
    v.User = host.User;
    v.AuthMethod = host.AuthMethod;
  }
  return v;
}

std::vector<std::string> FolderNames(std::span<const std::string> groups, std::span<const domain::SshHost> hosts) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& g : groups) {
    if (g.empty() || !seen.insert(g).second) continue;
    out.push_back(g);
  }
  std::set<std::string, std::less<>> implied;
  for (const domain::SshHost& h : hosts) {
    if (!h.Group.empty() && !seen.contains(h.Group)) implied.insert(h.Group);
  }
  out.insert(out.end(), implied.begin(), implied.end());
  return out;
}

std::vector<std::string> ExtractLines(std::string_view text, std::string& rest) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  rest = std::string(text.substr(start));
  return lines;
}

std::string SanitizeHistoryCmd(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t n = EscapeAt(line, i); n > 0) {
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 32 && c != 127) out.push_back(line[i]);
    ++i;
  }
  return Trim(out);
}

std::vector<std::string> PushHistoryCmd(std::vector<std::string> history, std::string_view command, std::size_t limit) {
  const std::string cmd = Trim(command);
  if (cmd.empty()) return history;
  std::vector<std::string> out;
  out.reserve(std::min(history.size() + 1, limit));
  out.push_back(cmd);
  for (std::string& h : history) {
    if (out.size() >= limit) break;
    if (h != cmd) out.push_back(std::move(h));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::string> HistoryHead(std::span<const std::string> history, int limit) {
  const std::size_t n = history.size();
  const std::size_t take = limit > 0 && static_cast<std::size_t>(limit) < n ? static_cast<std::size_t>(limit) : n;
  return {history.begin(), history.begin() + static_cast<std::ptrdiff_t>(take)};
}

}  // namespace quillnest::sshmanager
