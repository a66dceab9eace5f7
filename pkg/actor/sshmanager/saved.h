// The SSH manager's saved state and the rules over it: the stored document,
// the credentials kept apart from the host records, the folder list shown
// to callers and the history of typed commands. Plain functions over plain
// data; the actor holds the lock that guards the data it passes in.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/sshmanager_part1.h"
#include "pkg/domain/gen/sshmanager_part2.h"
#include "pkg/domain/gen/sshmanager_view.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::sshmanager {

// The secret part of one saved host. Never shown to a caller and never in a
// host record once loaded.
struct SshCredential {
  std::string Password;
  std::string KeyPath;
  std::string KeyData;  // wins over KeyPath when both are set

  bool Empty() const { return Password.empty() && KeyPath.empty() && KeyData.empty(); }
  friend bool operator==(const SshCredential&, const SshCredential&) = default;
};
ZARVO_RECORD(SshCredential, "sshmanager", ZARVO_FIELD(Password, "Password", R"(json:"password,omitempty")"),
             ZARVO_FIELD(KeyPath, "KeyPath", R"(json:"keyPath,omitempty")"),
             ZARVO_FIELD(KeyData, "KeyData", R"(json:"keyData,omitempty")"));

// The stored document. "hosts" is always written; a null value reads as no
// hosts.
struct ManagerSnapshot {
  std::vector<domain::SshHost> Hosts;
  std::map<std::string, SshCredential> Credentials;
  std::vector<domain::SshCommandSnippet> Commands;
  std::vector<std::string> History;  // newest first
  std::vector<std::string> Groups;   // the explicit folders, in display order
};
ZARVO_RECORD(ManagerSnapshot, "sshmanager", ZARVO_FIELD(Hosts, "Hosts", R"(json:"hosts")"),
             ZARVO_FIELD(Credentials, "Credentials", R"(json:"credentials,omitempty")"),
             ZARVO_FIELD(Commands, "Commands", R"(json:"commands,omitempty")"),
             ZARVO_FIELD(History, "History", R"(json:"history,omitempty")"),
             ZARVO_FIELD(Groups, "Groups", R"(json:"groups,omitempty")"));

inline constexpr std::size_t kHistoryLimit = 200;

// Moves secrets found in host records into `credentials` (all three fields
// of an entry replaced together) and clears them in the records. Returns
// whether any host carried one, so that the document is rewritten once.
bool MoveSecretsOutOfHosts(std::vector<domain::SshHost>& hosts, std::map<std::string, SshCredential>& credentials);

// A host as callers see it. For a caller that is not an administrator the
// connection details are blanked.
domain::SshHostView ViewOf(const domain::SshHost& host, const std::map<std::string, SshCredential>& credentials,
                           bool redact);

// The folder list: the explicit folders in order, without empty names or
// repeats, then every other folder a host names, sorted by bytes.
std::vector<std::string> FolderNames(std::span<const std::string> groups, std::span<const domain::SshHost> hosts);

// Splits `text` at carriage returns and line feeds: the complete lines, and
// in `rest` the text after the last separator.
std::vector<std::string> ExtractLines(std::string_view text, std::string& rest);
// A typed line as the history keeps it: terminal escapes and control
// characters removed (not applied), blanks trimmed.
std::string SanitizeHistoryCmd(std::string_view line);
// `history` with `command` put first, other copies of it dropped, cut to
// `limit` entries. A blank command leaves it unchanged.
std::vector<std::string> PushHistoryCmd(std::vector<std::string> history, std::string_view command, std::size_t limit);
// The newest `limit` entries; all of them when `limit` is 0 or less.
std::vector<std::string> HistoryHead(std::span<const std::string> history, int limit);

// Leading and trailing white space removed.
std::string Trim(std::string_view s);

}  // namespace quillnest::sshmanager
