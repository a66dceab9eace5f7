// Server ids, views, kept secrets and the sealed document of the registry.
#include "pkg/actor/mcpmanager/registry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/vault/vault.h"

namespace quillnest::mcpmanager::registry {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kIDPrefix = "srv-";

// Starts from the stored values and lays the non-empty new ones over them. With stored {A: 1, B:
// 2} and next {A: "", B: 3, C: ""} the result is {A: 1, B: 3, C: ""}: A is kept, B replaced, and
// C, unknown before, stays as an empty entry.
void MergeKept(std::map<std::string, std::string>& next, const std::map<std::string, std::string>& stored) {
  if (stored.empty()) return;
  std::map<std::string, std::string> out = stored;
  for (const auto& [k, v] : next) {
    if (!v.empty()) {
      out[k] = v;
    } else if (!stored.contains(k)) {
      out[k] = "";
    }
  }
  next = std::move(out);
}

// Applies `fn` to every secret map of `cfg`.
template <class Fn>
zb::Status EachSecretMap(domain::McpServerConfig& cfg, Fn fn) {
  // `fn` gets each map by reference and may change it in place. The first failure ends the walk,
  // so the headers are not visited after a failed Env.
  if (cfg.Stdio) {
    if (zb::Status st = fn(cfg.Stdio->Env); !st) return st;
  }
  if (cfg.Http) {
    if (zb::Status st = fn(cfg.Http->Headers); !st) return st;
  }
  return {};
}

}  // namespace

ZARVO_RECORD_DEFINE(StoredDocument, "mcpmanager", ZARVO_FIELD(Servers, "Servers", R"(json:"servers")"),
                    ZARVO_FIELD(NextID, "NextID", R"(json:"nextId")"));

std::string ServerID(std::int64_t n) { return fmt::format("{}{}", kIDPrefix, n); }

std::int64_t NextIDAfterLoad(const std::vector<domain::McpServerConfig>& servers, std::int64_t stored_next) {
  // Stays -1 when no id counts, so a fresh registry with a stored counter of 0 gets 0.
  std::int64_t max = -1;
  for (const domain::McpServerConfig& s : servers) {
    std::string_view id = s.ID;
    if (!id.starts_with(kIDPrefix)) continue;
    id.remove_prefix(kIDPrefix.size());
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // Ids with no digits or with a number too large are skipped. Text after the digits is ignored,
    // so "srv-7x" counts as 7.
    if (ec != std::errc() || end == id.data()) continue;
    max = std::max(max, n);
  }
  // With srv-2 and srv-7 loaded, a stored counter of 5 gives 8, while one of 10 stays 10, so
  // numbers of removed servers are not used again.
  return max >= stored_next ? max + 1 : stored_next;
}

std::vector<domain::McpEnvVarEntry> EnvEntries(const std::map<std::string, std::string>& values) {
  std::vector<domain::McpEnvVarEntry> out;
  out.reserve(values.size());
  for (const auto& [k, v] : values) out.push_back(domain::McpEnvVarEntry{.Key = k, .Configured = true});
  return out;  // a std::map walks its keys in byte order
}

domain::McpServerView ViewOf(const domain::McpServerConfig& cfg) {
  domain::McpServerView v;
  v.ID = cfg.ID;
  v.Name = cfg.Name;
  v.Transport = cfg.Transport;
  v.Enabled = cfg.Enabled;
  if (cfg.Stdio) {
    v.Stdio = domain::McpStdioTransportView{
        .Command = cfg.Stdio->Command, .Args = cfg.Stdio->Args, .Env = EnvEntries(cfg.Stdio->Env)};
  }
  if (cfg.Http) {
    v.Http = domain::McpHttpTransportView{
        .URL = cfg.Http->URL, .Headers = EnvEntries(cfg.Http->Headers), .Proxy = cfg.Http->Proxy};
  }
  return v;
}

// Merges only where both sides have the same transport. An update from stdio to http carries
// nothing over from the old Env.
void PreserveSecrets(domain::McpServerConfig& updated, const domain::McpServerConfig& stored) {
  if (updated.Stdio && stored.Stdio) MergeKept(updated.Stdio->Env, stored.Stdio->Env);
  if (updated.Http && stored.Http) MergeKept(updated.Http->Headers, stored.Http->Headers);
}

zb::Result<StoredDocument> SealDocument(const Document& doc, const vault::KeyVault& vault) {
  // Seals a copy, so the registry's own document keeps its values in the clear for use.
  StoredDocument out{.Servers = doc.servers, .NextID = doc.next_id};
  for (domain::McpServerConfig& cfg : out.Servers) {
    zb::Status sealed = EachSecretMap(cfg, [&](std::map<std::string, std::string>& m) -> zb::Status {
      for (auto& [k, v] : m) {
        zb::Result<std::string> s = vault.Seal(v);
        if (!s) return zb::Fail(zb::Wrapf(s.error(), "seal {} of {}: {}", k, cfg.ID, s.error().Text()));
        v = std::move(*s);
      }
      return {};
    });
    // One value that cannot be sealed fails the whole document, so no half-sealed form is
    // returned.
    if (!sealed) return zb::Fail(sealed.error());
  }
  return out;
}

zb::Result<Document> OpenDocument(StoredDocument stored, const vault::KeyVault& vault) {
  for (domain::McpServerConfig& cfg : stored.Servers) {
    zb::Status opened = EachSecretMap(cfg, [&](std::map<std::string, std::string>& m) -> zb::Status {
      for (auto& [k, v] : m) {
        zb::Result<std::string> clear = vault.Unseal(v);
        if (!clear) return zb::Fail(zb::Wrapf(clear.error(), "open {} of {}: {}", k, cfg.ID, clear.error().Text()));
        v = std::move(*clear);
      }
      return {};
    });
    if (!opened) return zb::Fail(opened.error());
  }
  // The counter passes through as stored. Raising it above the loaded ids is left to
  // NextIDAfterLoad.
  return Document{.servers = std::move(stored.Servers), .next_id = stored.NextID};
}

}  // namespace quillnest::mcpmanager::registry
