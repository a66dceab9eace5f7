// The tool-server card source: one read-only bundle card per server the
// MCP manager has configured, rendered from the server's description.
#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/actor/project/mounts/outside_cards.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;

namespace {

namespace mcpmsg {
// Turns the MCP manager's server list into read-only bundle cards, both as list items and as card
// text with front matter. Each List or Get call asks list_ again, which is either the function
// given to the constructor or the query to the "mcp" service. A card id is the prefix plus the
// sanitized server id, so Get finds a server by sanitizing each server's id and comparing. Save
// and Delete refuse whatever they are given.
constexpr std::string_view kInvalidID = "mcp external card: invalid id {}";
constexpr std::string_view kNotFound = "mcp external card: server {} not found";
constexpr std::string_view kReadOnly = "mcp external cards are read-only: derived from mcpmanager server config";
}  // namespace mcpmsg

using AnyMap = std::map<std::string, zs::Any>;

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// them apart from an empty field.
std::string Member(const AnyMap& m, std::string_view key) {
  if (auto it = m.find(std::string(key)); it != m.end()) {
    if (const auto* s = it->second.Get<std::string>()) return *s;
  }
  return {};
}

// A missing reply, a reply that is not an object and an "Items" that is absent or not a list all
// end in an empty result, so a silent manager looks like one without servers.
std::vector<McpServerInfo> QueryMcpServers(const wa::PureContextPtr& ctx) {
  std::vector<McpServerInfo> out;
  std::optional<zs::Any> reply = QueryServiceJSON(ctx, "mcp", "mcp.list_servers");
  const auto* obj = reply ? reply->Get<AnyMap>() : nullptr;
  if (obj == nullptr) return out;
  auto items = obj->find("Items");
  const auto* list = items == obj->end() ? nullptr : items->second.Get<std::vector<zs::Any>>();
  if (list == nullptr) return out;
  for (const zs::Any& e : *list) {
    // Entries that are not objects are skipped; an object lacking some fields is kept with those
    // left empty.
    if (const auto* m = e.Get<AnyMap>()) out.push_back({Member(*m, "Id"), Member(*m, "Name"), Member(*m, "Transport")});
  }
  return out;
}

// Falls back to the id, so a server "b/x" without a name is titled "b/x".
std::string Title(const McpServerInfo& s) { return s.name.empty() ? s.id : s.name; }

std::string Quoted(std::string_view s) { return zb::Quote(s); }

// The id is built as in List, so the text carries the id it was asked for. Values from the server
// are quoted because they are free text inside the front matter. An empty name or transport is
// still written, as a quoted empty string, whereas List leaves such keys out.
std::string RenderMCPCard(const McpServerInfo& s) {
  const std::string title = Quoted(Title(s));
  std::string out = "---\n";
  out += fmt::format("id: {}\n", Quoted(std::string(kMcpCardPrefix) + SanitizePathSegment(s.id)));
  out += "type: bundle\n";
  out += fmt::format("title: {}\n", title);
  out += "tags: [bundle, component, mcp]\ndata:\n";
  out += "  componentKind: bundle\n  source: mcpmanager\n  storage: external\n  visibility: component\n";
  out += "  protected: true\n  editable: false\n  deletable: false\n";
  out += fmt::format("  title: {}\n  icon: plug\n", title);
  out += fmt::format("  mcpServerId: {}\n  mcpServerName: {}\n  mcpTransport: {}\n", Quoted(s.id), Quoted(s.name),
                     Quoted(s.transport));
  out += "---\n";
  return out;
}

// Returns the part after the prefix, which is the sanitized form and not necessarily the server's
// real id: "mcp:b-x" gives "b-x". An id with a slash, such as "mcp:b/x", is rejected, as are an
// empty rest, "." and "..".
zb::Result<std::string> ServerIDFromCardID(std::string_view id) {
  const std::string_view rest = id.starts_with(kMcpCardPrefix) ? id.substr(kMcpCardPrefix.size()) : std::string_view();
  if (!id.starts_with(kMcpCardPrefix) || rest.empty() || rest == "." || rest == ".." ||
      rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos) {
    return zb::Fail(zb::Error(fmt::format(mcpmsg::kInvalidID, zb::Quote(id))));
  }
  return std::string(rest);
}

}  // namespace

McpExternalCardProvider::McpExternalCardProvider(ListServers list)
    : list_(list ? std::move(list) : ListServers(QueryMcpServers)) {}

zb::Result<std::vector<domain::DadaVaveListItem>> McpExternalCardProvider::List(const wa::PureContextPtr& ctx) {
  // Taken once, so all items of one listing carry the same time.
  const std::string now = ListingTime(ctx);
  std::vector<domain::DadaVaveListItem> out;
  for (const McpServerInfo& s : list_(ctx)) {
    domain::DadaVaveListItem item;
    // Server "b/x" becomes "mcp:b-x". Get must apply the same sanitizing to find it again.
    item.ID = std::string(kMcpCardPrefix) + SanitizePathSegment(s.id);
    item.Type = "bundle";
    item.Source = "mcpmanager";
    item.Storage = "external";
    item.Visibility = "component";
    item.Protected = true;
    item.Tags = {"bundle", "component", "mcp"};
    item.Created = item.Modified = now;
    item.Data = {
        {"componentKind", zs::Any("bundle")}, {"source", zs::Any("mcpmanager")}, {"storage", zs::Any("external")},
        {"visibility", zs::Any("component")}, {"protected", zs::Any(true)},      {"editable", zs::Any(false)},
        {"deletable", zs::Any(false)},        {"title", zs::Any(Title(s))},      {"icon", zs::Any("plug")}};
    if (!s.id.empty()) item.Data.emplace("mcpServerId", zs::Any(s.id));
    if (!s.name.empty()) item.Data.emplace("mcpServerName", zs::Any(s.name));
    if (!s.transport.empty()) item.Data.emplace("mcpTransport", zs::Any(s.transport));
    out.push_back(std::move(item));
  }
  // Ids such as "b/x" and "b y" may arrive in any order and are sorted by card id. Being stable,
  // the sort keeps the manager's order for servers whose ids sanitize to the same text.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

zb::Result<std::string> McpExternalCardProvider::Get(const wa::PureContextPtr& ctx, std::string_view id) {
  zb::Result<std::string> server = ServerIDFromCardID(id);
  if (!server) return zb::Fail(server.error());
  for (const McpServerInfo& s : list_(ctx)) {
    // Sanitizing cannot be undone, so both sides are compared in sanitized form; the first match
    // in the manager's order wins.
    if (SanitizePathSegment(s.id) == *server) return RenderMCPCard(s);
  }
  return zb::Fail(zb::Error(fmt::format(mcpmsg::kNotFound, zb::Quote(*server))));
}

zb::Status McpExternalCardProvider::Save(const wa::PureContextPtr&, std::string_view, std::string_view) {
  return zb::Fail(zb::Error(std::string(mcpmsg::kReadOnly)));
}

zb::Status McpExternalCardProvider::Delete(const wa::PureContextPtr&, std::string_view) {
  return zb::Fail(zb::Error(std::string(mcpmsg::kReadOnly)));
}

}  // namespace quillnest::project
