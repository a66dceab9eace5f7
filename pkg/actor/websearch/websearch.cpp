// The web search actor: its stored accounts (keys sealed), the legacy
// layout's migration, the search with its borrowed-key fallback, the call
// table and the binding of the fetch and download to the caller's reach.
#include "pkg/actor/websearch/websearch.h"

#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <map>
#include <shared_mutex>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/aimanager/api.h"
#include "pkg/actor/websearch/calls.h"
#include "pkg/actor/websearch/net/http_client.h"
#include "pkg/actor/websearch/providers/provider.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/domain/gen/websearch.h"
#include "pkg/domain/gen/websearch_part2.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/netguard/netguard.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/unsaved.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::websearch {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kKeyFileName = "websearch.key";
constexpr std::string_view kAccountIDPrefix = "wsa_";
constexpr int kDefaultMaxResults = 10;
constexpr int kMaxMaxResults = 50;
constexpr std::chrono::seconds kLookupTimeout{10};

constexpr std::string_view kDescSearch =
    "Web search via the active search account's provider (falls back to the default provider with an "
    "aimanager-resolved key). Returns results plus the provider id; MaxResults default 10, cap 50; optional TimeRange "
    "and Engine filters.";
constexpr std::string_view kDescFetch =
    "Fetch a URL over HTTP, strip non-content HTML, and return the visible text plus page metadata. Body capped at 2 "
    "MB, extracted text at MaxChars (default 10000). Use it to read a page found by websearch.search; use "
    "websearch.download for binaries.";
constexpr std::string_view kDescDownload =
    "Stream a URL's raw bytes to a SavePath on disk (binary-safe; parent directory created on demand). Capped at "
    "MaxBytes, default 500 MB \u2014 larger bodies are truncated with Truncated=true. Requires URL and SavePath.";

}  // namespace

// The stored document (outside the unnamed namespace: the actor's state
// holds it).
struct StoredDocument {
  std::vector<domain::WebSearchAccount> accounts;
  std::string activeId;
};
ZARVO_RECORD(StoredDocument, "websearch", ZARVO_FIELD(accounts, "Accounts", R"(json:"accounts")"),
             ZARVO_FIELD(activeId, "ActiveId", R"(json:"activeId,omitempty")"));

namespace {

template <class T>
std::optional<T> Read(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    json = b->str();
  } else {
    Result<std::string> enc = zarvo::transport::MarshalJSON(v);
    if (!enc) return std::nullopt;
    json = std::move(*enc);
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

std::string NewAccountID() {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("websearch: the random source failed");
  }
  return fmt::format("{}{:02x}{:02x}{:02x}{:02x}", kAccountIDPrefix, bytes[0], bytes[1], bytes[2], bytes[3]);
}

domain::WebSearchAccountView ViewOf(const domain::WebSearchAccount& a) {
  domain::WebSearchAccountView v;
  v.ID = a.ID;
  v.Name = a.Name;
  v.Provider = a.Provider;
  v.HasAPIKey = !a.APIKey.empty();
  v.Endpoint = a.Endpoint;
  return v;
}

// The account edits change what every search uses: a caller that says who
// it is must be an administrator; the program's own calls carry no identity.
Status RequireAdminIfIdentified(const wa::PureContextPtr& c) {
  const wendrel::id::Identity who = c->Identity();
  if (who.IsZero()) return {};
  return policy::RequireAdmin(who.Role.Text());
}

// Whose reach a fetch or download is judged by. Only an administrator
// reaches local addresses and writes anywhere; every other caller is
// guarded, and writes only where its kind of caller may.
enum class Reacher {
  kAdmin,    // no guard, any path
  kAgent,    // its project's roots (its bound worktree when it has one)
  kPlugin,   // the folders the plug-in host vouches for (subject: its id)
  kAccount,  // a developer or operator: the projects' roots
  kProgram,  // the program's own actors (no identity, or role "system"): the projects' roots
  kNobody,   // a viewer, or a role this service does not know: no path at all
};

Reacher ReacherOf(const wendrel::id::Identity& who) {
  if (who.IsZero()) return Reacher::kProgram;
  const std::string& role = who.Role.Text();
  if (role == policy::kRoleAdmin) return Reacher::kAdmin;
  if (role == policy::kRoleAgent) return Reacher::kAgent;
  if (role == pluginreach::kPluginCallerRole) return Reacher::kPlugin;
  if (role == policy::kRoleDeveloper || role == policy::kRoleOperator) return Reacher::kAccount;
  if (role == policy::kRoleSystem) return Reacher::kProgram;
  return Reacher::kNobody;
}

}  // namespace

struct Actor::State : std::enable_shared_from_this<State> {
  Options options;
  std::shared_ptr<persist::Persist> store;  // set once opened
  std::shared_ptr<vault::KeyVault> vault;   // set once opened
  std::string actor_id;                     // set by OnInit
  wa::LoggerPtr log;
  wc::ContextPtr lifecycle;
  wa::ClockPtr clock;
  std::shared_ptr<const net::Client> http;
  std::shared_ptr<const net::Client> download_http;
  netguard::AddressGuard guard;
  std::map<std::string, std::shared_ptr<providers::SearchProvider>, std::less<>> registry;  // fixed after OnInit

  mutable std::shared_mutex mu;
  std::vector<domain::WebSearchAccount> accounts;  // guarded by mu
  std::string active_id;                           // guarded by mu
  // The accounts' document, its keys sealed; guarded by mu, made by the
  // first load or save (Doc).
  std::unique_ptr<persist::document::Stored<StoredDocument>> doc;

  // Store ----------------------------------------------------------------

  // REQUIRES: mu held for writing.
  Status OpenLocked() {
    if (!store) {
      if (options.opened) {
        store = options.opened;
      } else {
        Result<std::shared_ptr<persist::Persist>> s = persist::New(options.store);
        if (!s) return zb::Fail(s.error());
        store = *s;
      }
    }
    if (!vault) {
      Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(options.key_file);
      if (!v) return zb::Fail(v.error());
      vault = *v;
    }
    return {};
  }

  // REQUIRES: mu held for writing, the store open.
  persist::document::Stored<StoredDocument>& Doc() {
    if (!doc) {
      doc = std::make_unique<persist::document::Stored<StoredDocument>>(std::string(kServiceName), store, actor_id,
                                                                        vault, [](StoredDocument& d) {
                                                                          std::vector<std::string*> keys;
                                                                          for (domain::WebSearchAccount& a : d.accounts)
                                                                            keys.push_back(&a.APIKey);
                                                                          return keys;
                                                                        });
    }
    return *doc;
  }

  // REQUIRES: mu held for writing. Fails with the cause when the document
  // exists and cannot be read; nothing is written over it then.
  Status LoadLocked() {
    if (Status st = OpenLocked(); !st) return st;
    StoredDocument loaded;
    if (Doc().Load(loaded) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc->Unreadable());
    accounts = std::move(loaded.accounts);
    active_id = std::move(loaded.activeId);
    return {};
  }

  // REQUIRES: mu held for writing.
  Status SaveLocked() {
    if (Status st = OpenLocked(); !st) return st;
    return Doc().Save(StoredDocument{.accounts = accounts, .activeId = active_id});
  }

  // The older layout: a map of provider id to its key and endpoint, and
  // the provider in use. Becomes one account per provider.
  Status MigrateLegacy() {
    std::unique_lock lk(mu);
    if (!accounts.empty()) return {};
    if (Status st = OpenLocked(); !st) return zb::Fail(zb::Wrapf(st.error(), "load legacy: {}", st.error().Text()));
    zs::RawJSON raw;
    if (Status st = persist::LoadOrZero(*store, actor_id, raw); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "load legacy: {}", st.error().Text()));
    }
    if (raw.empty()) return {};
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(raw.text(), ec);
    if (ec || !doc.is_object()) return {};
    const boost::json::object& top = doc.as_object();
    const boost::json::value* providers_v = top.if_contains("providers");
    if (providers_v == nullptr || !providers_v->is_object() || providers_v->as_object().empty()) return {};
    std::string active;
    if (const boost::json::value* a = top.if_contains("active"); a != nullptr && a->is_string())
      active = a->as_string();
    auto text = [](const boost::json::object* o, std::string_view key) -> std::string {
      if (o == nullptr) return {};
      const boost::json::value* v = o->if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    std::string chosen;
    for (const auto& entry : providers_v->as_object()) {
      const boost::json::object* o = entry.value().is_object() ? &entry.value().as_object() : nullptr;
      domain::WebSearchAccount a;
      a.ID = NewAccountID();
      a.Name = std::string(entry.key());
      a.Provider = a.Name;
      a.APIKey = text(o, "apiKey");
      a.Endpoint = text(o, "endpoint");
      if (a.Name == active) chosen = a.ID;
      accounts.push_back(std::move(a));
    }
    active_id = chosen.empty() ? accounts.front().ID : chosen;
    return SaveLocked();
  }

  // Calls ----------------------------------------------------------------

  Result<domain::WebSearchResp> HandleSearch(const wa::PureContextPtr& c, const domain::WebSearchReq& req) {
    if (req.Query.empty()) return zb::Fail("websearch.search: query is required");
    std::string provider_id = std::string(providers::kZhipu);
    std::string key, endpoint;
    std::shared_ptr<providers::SearchProvider> provider;
    {
      std::shared_lock lk(mu);
      for (const domain::WebSearchAccount& a : accounts) {
        if (a.ID == active_id && !active_id.empty()) {
          provider_id = a.Provider;
          key = a.APIKey;
          endpoint = a.Endpoint;
          break;
        }
      }
      if (auto it = registry.find(provider_id); it != registry.end()) provider = it->second;
    }
    if (!provider) return zb::Fail(fmt::format("websearch.search: unknown provider {}", zb::Quote(provider_id)));
    if (key.empty()) {
      Result<std::string> borrowed = ResolveProviderToken(c, provider_id);
      if (!borrowed) {
        return zb::Fail(zb::Wrapf(borrowed.error(),
                                  "websearch.search: no API key for provider {} (set one on the active account or add "
                                  "a matching LLM provider): {}",
                                  zb::Quote(provider_id), borrowed.error().Text()));
      }
      key = std::move(*borrowed);
    }
    int max_results = req.MaxResults;
    if (max_results <= 0) max_results = kDefaultMaxResults;
    if (max_results > kMaxMaxResults) max_results = kMaxMaxResults;
    // The actor's lifecycle, not the caller's: a search ends with its
    // answer, the client's time limit or the actor's stop.
    Result<std::vector<domain::WebSearchResult>> results =
        provider->Search(lifecycle, req.Query,
                         providers::SearchOpts{.MaxResults = max_results,
                                               .TimeRange = req.TimeRange,
                                               .Engine = req.Engine,
                                               .ApiKey = key,
                                               .Endpoint = endpoint});
    if (!results) return zb::Fail(zb::Wrapf(results.error(), "websearch.search: {}", results.error().Text()));
    domain::WebSearchResp out;
    out.Results = std::move(*results);
    out.Provider = provider_id;
    return out;
  }

  // A key lent by the first AI-manager provider whose endpoint names the
  // search provider's domain and that has one.
  Result<std::string> ResolveProviderToken(const wa::PureContextPtr& c, const std::string& provider_id) {
    wa::RefPtr manager = c->LookupService(aimanager::kServiceName);
    if (!manager) return zb::Fail("aimanager service not available");
    auto [deadline, cancel] =
        wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), kLookupTimeout, clock ? *clock : wc::RealClock());
    struct Cancel {
      wc::CancelFunc f;
      ~Cancel() { f(); }
    } ends{cancel};
    auto ask = [&](std::string_view call_id, const zs::Any& payload) -> Result<zs::Any> {
      Result<wa::CallPtr> call = manager->Invoke(deadline, call_id, payload);
      if (!call) return zb::Fail(call.error());
      if (!*call) return zb::Fail(fmt::format("{} returned no call", call_id));
      return (*call)->Final(deadline);
    };
    Result<zs::Any> listed = ask(aimanager::kCallProviderFullList, domain::WebSearchProviderListReq{});
    if (!listed) return zb::Fail(zb::Wrapf(listed.error(), "list providers: {}", listed.error().Text()));
    std::optional<domain::ProviderListResp> list = Read<domain::ProviderListResp>(*listed);
    if (!list) return zb::Fail("list providers: unexpected reply");
    std::string_view domain_text;
    if (provider_id == providers::kZhipu) {
      domain_text = providers::kZhipuKeyDomain;
    } else if (provider_id == providers::kDeepSeek) {
      domain_text = providers::kDeepSeekKeyDomain;
    } else {
      return zb::Fail(fmt::format("no LLM provider mapping for search provider {}", zb::Quote(provider_id)));
    }
    for (const domain::Provider& p : list->Items) {
      if (p.Endpoint.find(domain_text) == std::string::npos) continue;
      domain::AIManagerProviderResolveTokenReq req;
      req.Name = p.Name;
      Result<zs::Any> token = ask(aimanager::kCallProviderResolveToken, req);
      if (!token)
        return zb::Fail(zb::Wrapf(token.error(), "resolve token for {}: {}", zb::Quote(p.Name), token.error().Text()));
      std::optional<domain::AIManagerProviderResolveTokenResp> resp =
          Read<domain::AIManagerProviderResolveTokenResp>(*token);
      if (!resp) return zb::Fail(fmt::format("resolve token for {}: unexpected reply", zb::Quote(p.Name)));
      if (!resp->AuthToken.empty()) return resp->AuthToken;
    }
    return zb::Fail(fmt::format("no matching LLM provider found for domain {}", zb::Quote(domain_text)));
  }

  domain::WebSearchProviderListResp HandleProviderList() {
    domain::WebSearchProviderListResp out;
    std::shared_lock lk(mu);
    for (const auto& [id, p] : registry) {
      domain::WebSearchProviderInfo info;
      info.ID = p->ID();
      info.Name = p->Name();
      info.RequiresKey = p->RequiresKey();
      out.Providers.push_back(std::move(info));
    }
    return out;
  }

  domain::WebSearchAccountListResp HandleAccountList() {
    domain::WebSearchAccountListResp out;
    std::shared_lock lk(mu);
    for (const domain::WebSearchAccount& a : accounts) out.Items.push_back(ViewOf(a));
    out.ActiveID = active_id;
    return out;
  }

  domain::WebSearchAccount* FindLocked(std::string_view id) {
    for (domain::WebSearchAccount& a : accounts) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  }

  Result<domain::WebSearchAccountCreateResp> HandleCreate(const wa::PureContextPtr& c,
                                                          const domain::WebSearchAccountCreateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st)
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_create: {}", st.error().Text()));
    if (req.Name.empty() || req.Provider.empty())
      return zb::Fail("websearch.account_create: name and provider are required");
    std::unique_lock lk(mu);
    if (!registry.contains(req.Provider)) {
      return zb::Fail(fmt::format("websearch.account_create: unknown provider {}", zb::Quote(req.Provider)));
    }
    domain::WebSearchAccount a;
    a.ID = NewAccountID();
    a.Name = req.Name;
    a.Provider = req.Provider;
    a.APIKey = req.APIKey;
    a.Endpoint = req.Endpoint;
    accounts.push_back(a);
    if (active_id.empty()) active_id = a.ID;
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_create: save: {}", st.error().Text()));
    }
    domain::WebSearchAccountCreateResp out;
    out.Account = ViewOf(a);
    return out;
  }

  Result<domain::WebSearchAccountUpdateResp> HandleUpdate(const wa::PureContextPtr& c,
                                                          const domain::WebSearchAccountUpdateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st)
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_update: {}", st.error().Text()));
    if (req.ID.empty()) return zb::Fail("websearch.account_update: account id is required");
    std::unique_lock lk(mu);
    domain::WebSearchAccount* a = FindLocked(req.ID);
    if (a == nullptr) return zb::Fail(fmt::format("websearch.account_update: account {} not found", zb::Quote(req.ID)));
    if (!req.Name.empty()) a->Name = req.Name;
    if (!req.Provider.empty()) {
      if (!registry.contains(req.Provider)) {
        return zb::Fail(fmt::format("websearch.account_update: unknown provider {}", zb::Quote(req.Provider)));
      }
      a->Provider = req.Provider;
    }
    if (!req.APIKey.empty()) a->APIKey = req.APIKey;
    if (!req.Endpoint.empty()) a->Endpoint = req.Endpoint;
    domain::WebSearchAccountUpdateResp out;
    out.Account = ViewOf(*a);
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_update: save: {}", st.error().Text()));
    }
    return out;
  }

  Result<domain::WebSearchAccountDeleteResp> HandleDelete(const wa::PureContextPtr& c,
                                                          const domain::WebSearchAccountDeleteReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st)
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_delete: {}", st.error().Text()));
    if (req.ID.empty()) return zb::Fail("websearch.account_delete: account id is required");
    std::unique_lock lk(mu);
    auto it = std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a.ID == req.ID; });
    if (it == accounts.end())
      return zb::Fail(fmt::format("websearch.account_delete: account {} not found", zb::Quote(req.ID)));
    accounts.erase(it);
    if (active_id == req.ID) active_id = accounts.empty() ? std::string() : accounts.front().ID;
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_delete: save: {}", st.error().Text()));
    }
    return domain::WebSearchAccountDeleteResp{};
  }

  Result<domain::WebSearchAccountActivateResp> HandleActivate(const wa::PureContextPtr& c,
                                                              const domain::WebSearchAccountActivateReq& req) {
    if (Status st = RequireAdminIfIdentified(c); !st)
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_activate: {}", st.error().Text()));
    if (req.ID.empty()) return zb::Fail("websearch.account_activate: account id is required");
    std::unique_lock lk(mu);
    if (FindLocked(req.ID) == nullptr) {
      return zb::Fail(fmt::format("websearch.account_activate: account {} not found", zb::Quote(req.ID)));
    }
    active_id = req.ID;
    if (Status st = SaveLocked(); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "websearch.account_activate: save: {}", st.error().Text()));
    }
    domain::WebSearchAccountActivateResp out;
    out.ActiveID = req.ID;
    return out;
  }

  Result<domain::WebFetchResp> HandleFetch(const wa::PureContextPtr& c, const domain::WebFetchReq& req) {
    const bool free = ReacherOf(c->Identity()) == Reacher::kAdmin;
    return Fetch(lifecycle, *http, free ? nullptr : &guard, req);
  }

  Result<domain::WebDownloadResp> HandleDownload(const wa::PureContextPtr& c, const domain::WebDownloadReq& req) {
    const wendrel::id::Identity who = c->Identity();
    const Reacher reacher = ReacherOf(who);
    if (reacher == Reacher::kAdmin) return Download(lifecycle, *download_http, nullptr, req, std::nullopt);
    Result<std::vector<std::string>> found = RootsOf(c, reacher, who);
    // Roots that cannot be learnt are no roots: every path is outside.
    if (!found && log) log->Warn("websearch: roots unknown", {"role", who.Role.Text(), "err", found.error().Text()});
    std::optional<std::vector<std::string>> roots = found ? std::move(*found) : std::vector<std::string>{};
    return Download(lifecycle, *download_http, &guard, req, roots);
  }

  // The folders a guarded caller's download may write in, first the one a
  // relative path is taken against.
  Result<std::vector<std::string>> RootsOf(const wa::PureContextPtr& c, Reacher reacher,
                                           const wendrel::id::Identity& who) {
    switch (reacher) {
      case Reacher::kAgent: return options.agent_roots ? options.agent_roots->AgentRoots(c) : AgentRoots(c);
      case Reacher::kPlugin: return pluginreach::FoldersOf(who.Subject);
      case Reacher::kAccount:
      case Reacher::kProgram: return ProjectsRoots(c);
      case Reacher::kAdmin:
      case Reacher::kNobody: break;
    }
    return std::vector<std::string>{};
  }

  // Asks `to` under a fresh lookup time limit.
  Result<zs::Any> Ask(const wa::RefPtr& to, std::string_view call_id, const zs::Any& payload) {
    auto [deadline, cancel] =
        wc::WithTimeout(lifecycle ? lifecycle : wc::Background(), kLookupTimeout, clock ? *clock : wc::RealClock());
    struct Cancel {
      wc::CancelFunc f;
      ~Cancel() { f(); }
    } ends{cancel};
    Result<wa::CallPtr> call = to->Invoke(deadline, call_id, payload);
    if (!call) return zb::Fail(call.error());
    if (!*call) return zb::Fail(fmt::format("{} returned no call", call_id));
    return (*call)->Final(deadline);
  }

  Result<std::vector<domain::ProjectRef>> ListProjects(const wa::PureContextPtr& c) {
    wa::RefPtr workspace = c->LookupService("workspace");
    if (!workspace) return zb::Fail("workspace service not available");
    Result<zs::Any> projects = Ask(workspace, "workspace.list_project", domain::WebSearchProviderListReq{});
    if (!projects) return zb::Fail(projects.error());
    std::optional<domain::ProjectRefListResp> refs = Read<domain::ProjectRefListResp>(*projects);
    if (!refs) return zb::Fail("workspace.list_project: unexpected reply");
    return std::move(refs->Items);
  }

  // Every project's folder and the folders mounted into it, as the
  // workspace lists them.
  Result<std::vector<std::string>> ProjectsRoots(const wa::PureContextPtr& c) {
    Result<std::vector<domain::ProjectRef>> projects = ListProjects(c);
    if (!projects) return zb::Fail(projects.error());
    std::vector<std::string> out;
    for (const domain::ProjectRef& p : *projects) {
      if (!p.Path.empty()) out.push_back(p.Path);
      for (const domain::ProjectMount& m : p.Mounts) {
        if (!m.Path.empty()) out.push_back(m.Path);
      }
    }
    return out;
  }

  // The calling agent's roots, from its project: its bound worktree when it
  // has one, else the project's roots.
  Result<std::vector<std::string>> AgentRoots(const wa::PureContextPtr& c) {
    wa::RefPtr caller = c->Caller();
    if (!caller) return zb::Fail("no caller");
    const std::string agent_id = caller->ID().String();
    wa::RefPtr workspace = c->LookupService("workspace");
    if (!workspace) return zb::Fail("workspace service not available");
    Result<zs::Any> agents = Ask(workspace, "workspace.list_agents", domain::WorkspaceListAgentsReq{});
    if (!agents) return zb::Fail(agents.error());
    std::optional<domain::AgentRefListResp> list = Read<domain::AgentRefListResp>(*agents);
    if (!list) return zb::Fail("workspace.list_agents: unexpected reply");
    std::string project;
    for (const domain::AgentRef& a : list->Items) {
      if (a.ActorID == agent_id) project = a.ProjectID;
    }
    if (project.empty()) return zb::Fail("the caller is no known agent");
    Result<std::vector<domain::ProjectRef>> projects = ListProjects(c);
    if (!projects) return zb::Fail(projects.error());
    // An agent's record names its project by the project's actor id.
    wa::RefPtr project_ref;
    for (const domain::ProjectRef& p : *projects) {
      if (p.ActorID != project) continue;
      if (Result<wendrel::id::ActorID> id = wendrel::id::Parse(p.ActorID); id) project_ref = c->LookupID(*id);
    }
    if (!project_ref) return zb::Fail(fmt::format("project {} is not running", zb::Quote(project)));
    domain::ProjectWorktreeBoundCheckReq bound_req;
    bound_req.AgentActorID = agent_id;
    Result<zs::Any> bound = Ask(project_ref, "project.worktree_bound_check", bound_req);
    if (!bound) return zb::Fail(bound.error());
    std::optional<domain::ProjectWorktreeBoundCheckResp> b = Read<domain::ProjectWorktreeBoundCheckResp>(*bound);
    if (!b) return zb::Fail("project.worktree_bound_check: unexpected reply");
    if (b->Bound && !b->WorktreePath.empty()) return std::vector<std::string>{b->WorktreePath};
    Result<zs::Any> info = Ask(project_ref, "project.info", domain::WebSearchProviderListReq{});
    if (!info) return zb::Fail(info.error());
    std::optional<domain::ProjectInfoResp> roots = Read<domain::ProjectInfoResp>(*info);
    if (!roots) return zb::Fail("project.info: unexpected reply");
    std::vector<std::string> out;
    for (const domain::ProjectInfoRoot& r : roots->Roots) {
      if (!r.Path.empty()) out.push_back(r.Path);
    }
    return out;
  }
};

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.key_file = (std::filesystem::path(config::ActorDataDir()) / kKeyFileName).string();
  return o;
}

Actor::Actor(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  State& s = *state_;
  s.log = ctx->Logger();
  s.lifecycle = ctx->Lifecycle();
  s.clock = ctx->Clock();
  {
    std::unique_lock lk(s.mu);
    if (Status st = s.OpenLocked(); !st)
      return zb::Fail(zb::Wrapf(st.error(), "websearch: open store: {}", st.error().Text()));
  }
  s.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  s.http = std::make_shared<net::Client>(s.options.search_timeout);
  s.download_http = std::make_shared<net::Client>(s.options.download_timeout);
  s.guard = netguard::AddressGuard(s.options.allowed_addresses);
  s.registry.emplace(std::string(providers::kZhipu), providers::NewZhipu(s.http));
  s.registry.emplace(std::string(providers::kDeepSeek), providers::NewDeepSeek(s.http));
  // Starting without the accounts would write over them at the first
  // change: the service stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    s.log->Error("websearch: load failed", {"err", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  if (Status st = s.MigrateLegacy(); !st)
    s.log->Error("websearch: legacy config migration failed", {"err", st.error().Text()});
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  const std::shared_ptr<State> s = state_;
  s->lifecycle = ctx->Lifecycle();
  using P = const wa::PureContextPtr&;
  // A fetch only hands back what it read; the listings read. A search
  // hands back what it found, but spends the user's credit at the search
  // provider, which no one gives back: not "none", so that a role needs the
  // matrix's grant of model use to make it. The registry has no class of
  // its own for that; "mutating" is the nearest.
  auto described = [](std::string_view effect, std::string_view d) {
    return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(effect)),
                               wa::WithDescription(std::string(d))};
  };
  const wa::RegisterOptions pub_read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions admin{wa::WithVisibility(wa::kVisibilityAdmin)};
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  // The account edits are stateful: one at a time on the owner lane.
  const Row rows[] = {
      {kCallSearch, "search", [s](P c, domain::WebSearchReq r) { return s->HandleSearch(c, r); },
       described("mutating", kDescSearch)},
      {kCallProviderList, "provider_list", [s](P) { return s->HandleProviderList(); }, pub_read},
      {kCallAccountList, "account_list", [s](const wa::ContextPtr&) { return s->HandleAccountList(); }, pub_read},
      {kCallAccountCreate, "account_create",
       [s](const wa::ContextPtr& c, domain::WebSearchAccountCreateReq r) { return s->HandleCreate(c, r); }, admin},
      {kCallAccountUpdate, "account_update",
       [s](const wa::ContextPtr& c, domain::WebSearchAccountUpdateReq r) { return s->HandleUpdate(c, r); }, admin},
      {kCallAccountDelete, "account_delete",
       [s](const wa::ContextPtr& c, domain::WebSearchAccountDeleteReq r) { return s->HandleDelete(c, r); }, admin},
      {kCallAccountActivate, "account_activate",
       [s](const wa::ContextPtr& c, domain::WebSearchAccountActivateReq r) { return s->HandleActivate(c, r); }, admin},
      {kCallFetch, "fetch", [s](P c, domain::WebFetchReq r) { return s->HandleFetch(c, r); },
       described("none", kDescFetch)},
      // Writes a file: never taken for a read-only step.
      {kCallDownload, "download", [s](P c, domain::WebDownloadReq r) { return s->HandleDownload(c, r); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating"),
                           wa::WithDescription(std::string(kDescDownload))}},
  };
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "websearch: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "websearch: expose service: {}", st.error().Text()));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  {
    // A document that could not be read has nothing of this run to keep.
    std::shared_lock lk(state_->mu);
    if (state_->doc && state_->doc->Unreadable()) return {};
  }
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

Status Actor::Load() {
  std::unique_lock lk(state_->mu);
  return state_->LoadLocked();
}

Status Actor::Save() {
  std::unique_lock lk(state_->mu);
  return state_->SaveLocked();
}

}  // namespace quillnest::websearch
