// The messaging bridge's shell: its start, its call table, the account and
// route calls over the stored document, im.status, and the
// receive loop of every enabled account.
#include "pkg/actor/im/im.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/im/bridge.h"
#include "pkg/actor/im/core/rules.h"
#include "pkg/actor/im/telegram/telegram.h"
#include "pkg/actor/im/text/text.h"
#include "pkg/config/config.h"
#include "pkg/domain/gen/im.h"
#include "pkg/policy/roles.h"
#include "pkg/vault/vault.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::im {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kKeyFileName = "im.key";
constexpr std::string_view kLoopPoll = "im_poll";
// Messages a receive loop holds while the owner lane is busy with earlier
// ones; the provider waits for room, so none is lost.
constexpr std::size_t kInboundQueueSize = 16;
// How often the loop handing messages on looks at its context.
constexpr auto kForwardSlice = std::chrono::milliseconds(200);

// The update request as it arrives: whether it carries an AllowUsers list
// at all (an empty one clears the stored list, none keeps it) is told by
// the list being present, which the catalogue's record cannot say.
struct AccountUpdateRequest {
  std::string ID;
  std::string Name;
  std::string Token;
  bool Enabled = false;
  std::optional<std::vector<std::string>> AllowUsers;
  std::string APIBase;
};
ZARVO_RECORD_AS(AccountUpdateRequest, "ImAccountUpdateRequest", "im", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                ZARVO_FIELD(Name, "Name", R"(json:"Name,omitempty")"),
                ZARVO_FIELD(Token, "Token", R"(json:"Token,omitempty")"),
                ZARVO_FIELD(Enabled, "Enabled", R"(json:"Enabled,omitempty")"),
                ZARVO_FIELD(AllowUsers, "AllowUsers", R"(json:"AllowUsers,omitempty")"),
                ZARVO_FIELD(APIBase, "APIBase", R"(json:"ApiBase,omitempty")"));

// The account calls change what every chat reaches: a caller that says
// who it is must be an administrator; the program's own calls carry no
// identity.
Status RequireAdminIfIdentified(const wa::PureContextPtr& c, std::string_view call_id) {
  const wendrel::id::Identity who = c ? c->Identity() : wendrel::id::Identity{};
  if (who.IsZero()) return {};
  if (Status st = policy::RequireAdmin(who.Role.Text()); !st) return zb::Fail(zb::Error::Prefix(call_id, st.error()));
  return {};
}

provider::Account ProviderAccount(const domain::ImAccount& a) {
  return provider::Account{.ID = a.ID, .Token = a.Token, .AllowUsers = a.AllowUsers, .ApiBase = a.APIBase};
}

// What a running loop depends on: a change of any of it restarts the loop.
std::string Fingerprint(const domain::ImAccount& a) {
  std::string f = a.Provider + '\n' + a.Token + '\n' + a.APIBase + '\n';
  for (const std::string& u : a.AllowUsers) f += u + '\n';
  return f;
}

}  // namespace

// ---- Stored document -------------------------------------------------------

std::string Actor::State::NowText() const {
  const zb::Time now = clock ? clock->Now() : zb::Time::Now();
  const std::time_t secs = static_cast<std::time_t>(now.UnixSeconds());
  std::tm local{};
  const long offset = ::localtime_r(&secs, &local) != nullptr ? local.tm_gmtoff : 0;
  return zb::Time::Unix(now.UnixSeconds()).In(static_cast<std::int32_t>(offset)).FormatRFC3339();
}

bool Actor::State::HasMounts() {
  if (!store) return false;
  Result<core::Document> doc = store->Load("im", "routes");
  return doc && !doc->Routes.empty();
}

bool Actor::State::AccountMounted(std::string_view account_id) {
  Result<core::Document> doc = store->Load("im", "routes");
  if (!doc) return false;
  return std::any_of(doc->Routes.begin(), doc->Routes.end(),
                     [&](const domain::ImRoute& r) { return r.AccountID == account_id; });
}

Result<domain::ImRoute> Actor::State::RouteSet(std::string_view call_id, const domain::ImRouteSetReq& req) {
  domain::ImRoute set;
  const std::string now = NowText();
  Status st = store->Update(call_id, "routes", [&](core::Document& doc) -> Status {
    Result<domain::ImRoute> r = core::SetRoute(doc, req, now);
    if (!r) return zb::Fail(r.error());
    set = std::move(*r);
    return {};
  });
  if (!st) return zb::Fail(st.error());
  return set;
}

Status Actor::State::RouteDelete(std::string_view call_id, const domain::ImRouteDeleteReq& req) {
  return store->Update(call_id, "routes", [&](core::Document& doc) { return core::DeleteRoute(doc, req); });
}

void Actor::State::ReconcileMounts(const std::optional<domain::WorkspaceAgentListState>& agents) {
  Result<core::Document> loaded = store->Load("im", "routes");
  if (!loaded) {
    log->Warn("im: mount reconcile could not load store",
              {"error", text::CutBytes(loaded.error().Text(), kLogErrorBytes)});
    return;
  }
  if (loaded->Routes.empty() || !agents) return;
  std::vector<std::string> live;
  for (const domain::AgentListItem& item : agents->Items) {
    if (!item.ActorID.empty()) live.push_back(item.ActorID);
  }
  auto gone = [&](const domain::ImRoute& r) {
    return std::find(live.begin(), live.end(), r.AgentActorID) == live.end();
  };
  if (std::none_of(loaded->Routes.begin(), loaded->Routes.end(), gone)) return;
  // The drop is made again on the document as it is under the lock, so a
  // route set meanwhile is kept.
  Status st = store->Update("im", "routes", [&](core::Document& doc) -> Status {
    std::vector<domain::ImRoute> kept;
    for (domain::ImRoute& r : doc.Routes) {
      if (!gone(r)) {
        kept.push_back(std::move(r));
        continue;
      }
      log->Info("im: mount released (agent gone)",
                {"account", r.AccountID, "agent", text::CutBytes(r.AgentActorID, kLogAgentBytes)});
    }
    doc.Routes = std::move(kept);
    return {};
  });
  if (!st) {
    log->Warn("im: mount reconcile could not save store", {"error", text::CutBytes(st.error().Text(), kLogErrorBytes)});
  }
}

// ---- Receive loops ---------------------------------------------------------

void Actor::State::SetLink(std::string_view account_id, std::uint64_t generation, std::optional<bool> connected,
                           std::string_view bot_username, std::string_view last_error) {
  std::lock_guard lk(links_mu);
  auto it = links.find(account_id);
  if (it == links.end() || it->second.generation != generation) return;  // a loop that was replaced
  if (connected) it->second.connected = *connected;
  if (!bot_username.empty()) it->second.bot_username = std::string(bot_username);
  it->second.last_error = std::string(last_error);
}

void Actor::State::ReconcileLoops() {
  std::lock_guard order(loops_mu);
  Result<core::Document> doc = store->Load("im", "accounts");
  if (!doc) {
    // Loops keep running as they are until the document reads again.
    log->Warn("im: receive loops left as they are", {"error", text::CutBytes(doc.error().Text(), kLogErrorBytes)});
    return;
  }
  std::map<std::string, const domain::ImAccount*> wanted;
  for (const domain::ImAccount& a : doc->Accounts) {
    if (a.Enabled && !a.Token.empty() && providers->Has(a.Provider)) wanted.emplace(a.ID, &a);
  }
  for (auto it = loops.begin(); it != loops.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && Fingerprint(*w->second) == it->second.fingerprint) {
      ++it;
      continue;
    }
    it->second.cancel();
    {
      std::lock_guard lk(links_mu);
      links.erase(it->first);
    }
    it = loops.erase(it);
  }
  for (const auto& [id, account] : wanted) {
    if (loops.contains(id)) continue;
    const std::uint64_t generation = ++next_generation;
    auto [ctx, cancel] = wc::WithCancel(lifecycle ? lifecycle : wc::Background());
    loops.emplace(id, Loop{.fingerprint = Fingerprint(*account), .generation = generation, .cancel = cancel});
    {
      std::lock_guard lk(links_mu);
      links[id] = AccountLink{.generation = generation, .connected = false, .bot_username = {}, .last_error = {}};
    }
    wc::Go([self = shared_from_this(), ctx = ctx, account = *account, generation] {
      self->ReceiveLoop(ctx, account, generation);
    });
  }
}

void Actor::State::StopLoops() {
  std::lock_guard order(loops_mu);
  for (auto& [id, loop] : loops) loop.cancel();
  loops.clear();
  std::lock_guard lk(links_mu);
  links.clear();
}

void Actor::State::ReceiveLoop(const wc::ContextPtr& ctx, const domain::ImAccount& stored, std::uint64_t generation) {
  const provider::Account account = ProviderAccount(stored);
  wc::Clock& time = clock ? *clock : wc::RealClock();
  auto queue = std::make_shared<provider::InboundQueue>(kInboundQueueSize);
  // Hands the messages on one at a time, in arrival order: the next is
  // sent once the owner lane has answered the one before.
  wc::Go([self = shared_from_this(), ctx, queue] {
    while (!ctx->Err()) {
      std::optional<provider::InboundMessage> msg = queue->PopFor(kForwardSlice);
      if (!msg) {
        if (queue->Closed()) return;
        continue;
      }
      Result<wa::CallPtr> call = self->self->Invoke(ctx, kCallInbound, zs::Any(std::move(*msg)));
      if (!call || !*call) {
        if (!ctx->Err()) {
          self->log->Warn("im: inbound message not delivered",
                          {"error", call ? std::string("no call") : call.error().Text()});
        }
        continue;
      }
      Result<zs::Any> done = (*call)->Final(ctx);
      (void)(*call)->Close();
      // A handler that answers nothing ends its call with EOF.
      if (!done && !done.error().Is(zb::kEOF) && !ctx->Err()) {
        self->log->Warn("im: inbound message failed", {"error", done.error().Text()});
      }
    }
  });
  std::chrono::nanoseconds wait = options.retry_first;
  auto backoff = [&](const zb::Error& why) {
    SetLink(stored.ID, generation, false, {}, why.Text());
    if (ctx->Done().WaitFor(wait, time)) return false;
    wait = std::min<std::chrono::nanoseconds>(wait * 2, options.retry_max);
    return true;
  };
  while (!ctx->Err()) {
    std::unique_ptr<provider::Provider> p = providers->New(stored.Provider);
    if (!p) break;
    if (Status st = p->Probe(ctx, account); !st) {
      if (ctx->Err() || !backoff(st.error())) break;
      continue;
    }
    const std::string bot = p->BotUsername();
    SetLink(stored.ID, generation, true, bot, {});
    p->SetLogger(log);
    p->SetPollObserver([this, id = stored.ID, generation, bot](const Status& polled) {
      SetLink(id, generation, polled.has_value(), bot, polled ? std::string_view() : polled.error().Text());
    });
    wait = options.retry_first;
    Status ended = p->Run(ctx, account, *queue);
    if (ctx->Err()) break;
    // The run stopped on its own (a refusal notice it could not send):
    // the account is probed and run again after a wait.
    log->Warn("im: receive loop ended", {"account", stored.ID, "error", ended ? std::string() : ended.error().Text()});
    if (!backoff(ended ? zb::Error("receive loop ended") : ended.error())) break;
  }
  queue->Close();
}

// ---- Calls -----------------------------------------------------------------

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
  s.clock = ctx->Clock();
  s.lifecycle = ctx->Lifecycle();
  s.self = ctx->Self();
  s.actor_id = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  if (!s.providers) {
    if (s.options.providers) {
      s.providers = s.options.providers;
    } else {
      auto registry = std::make_shared<provider::Registry>();
      telegram::Register(*registry);
      s.providers = std::move(registry);
    }
  }
  if (!s.store) {
    std::shared_ptr<persist::Persist> opened = s.options.opened;
    if (!opened) {
      Result<std::shared_ptr<persist::Persist>> made = persist::New(s.options.store);
      if (!made) return zb::Fail(zb::Error::Prefix("im: open store", made.error()));
      opened = std::move(*made);
    }
    Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile(s.options.key_file);
    if (!v) return zb::Fail(zb::Error::Prefix("im: open key vault", v.error()));
    s.store = std::make_unique<core::Store>(std::move(opened), std::move(*v), s.actor_id);
  }
  // Read once now so that a document that cannot be read fails the bridge
  // at its start, each call answering the cause, rather than call by call.
  if (Result<core::Document> doc = s.store->Load("im", "accounts"); !doc) {
    s.log->Error("im: load state failed", {"error", doc.error().Text()});
    if (std::optional<zb::Error> cause = s.store->Unreadable()) return ctx->MarkFailed(*cause);
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  const std::shared_ptr<State> s = state_;
  s->lifecycle = ctx->Lifecycle();
  s->self = ctx->Self();
  if (Status st = ctx->RegisterLoop(kLoopPoll, wa::kStateful); !st) {
    return zb::Fail(zb::Error::Prefix("im: register reply poll loop", st.error()));
  }
  using P = const wa::PureContextPtr&;
  const wa::RegisterOptions admin{wa::WithVisibility(wa::kVisibilityAdmin)};
  // The one public call reports the bridges' state and changes nothing.
  const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal)};
  const wa::RegisterOptions on_poll_loop{wa::WithVisibility(wa::kVisibilityInternal),
                                         wa::WithLoop(std::string(kLoopPoll))};
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  // Registered in this order: it fixes the schema ids allocated for them.
  const Row rows[] = {
      {kCallAccountList, "account.list",
       [s](P c, domain::ImAccountListReq) -> Result<domain::ImAccountListResp> {
         if (Status st = RequireAdminIfIdentified(c, kCallAccountList); !st) return zb::Fail(st.error());
         Result<core::Document> doc = s->store->Load(kCallAccountList, "accounts");
         if (!doc) return zb::Fail(doc.error());
         domain::ImAccountListResp out;
         for (const domain::ImAccount& a : doc->Accounts) out.Items.push_back(core::ViewOf(a));
         return out;
       },
       admin},
      {kCallAccountCreate, "account.create",
       [s](P c, domain::ImAccountCreateReq req) -> Result<domain::ImAccountCreateResp> {
         if (Status st = RequireAdminIfIdentified(c, kCallAccountCreate); !st) return zb::Fail(st.error());
         domain::ImAccountCreateResp out;
         Status st = s->store->Update(kCallAccountCreate, "accounts", [&](core::Document& doc) -> Status {
           Result<domain::ImAccountView> v = core::CreateAccount(doc, req);
           if (!v) return zb::Fail(v.error());
           out.Account = std::move(*v);
           return {};
         });
         if (!st) return zb::Fail(st.error());
         s->ReconcileLoops();
         return out;
       },
       admin},
      {kCallAccountUpdate, "account.update",
       [s](P c, AccountUpdateRequest wire) -> Result<domain::ImAccountUpdateResp> {
         if (Status st = RequireAdminIfIdentified(c, kCallAccountUpdate); !st) return zb::Fail(st.error());
         domain::ImAccountUpdateReq req;
         req.ID = wire.ID;
         req.Name = wire.Name;
         req.Token = wire.Token;
         req.Enabled = wire.Enabled;
         req.AllowUsers = wire.AllowUsers.value_or(std::vector<std::string>{});
         req.APIBase = wire.APIBase;
         domain::ImAccountUpdateResp out;
         Status st = s->store->Update(kCallAccountUpdate, "accounts", [&](core::Document& doc) -> Status {
           Result<domain::ImAccountView> v = core::UpdateAccount(doc, req, wire.AllowUsers.has_value());
           if (!v) return zb::Fail(v.error());
           out.Account = std::move(*v);
           return {};
         });
         if (!st) return zb::Fail(st.error());
         s->ReconcileLoops();
         return out;
       },
       admin},
      {kCallAccountDelete, "account.delete",
       [s](P c, domain::ImAccountDeleteReq req) -> Result<domain::ImAccountDeleteResp> {
         if (Status st = RequireAdminIfIdentified(c, kCallAccountDelete); !st) return zb::Fail(st.error());
         Status st = s->store->Update(kCallAccountDelete, "accounts",
                                      [&](core::Document& doc) { return core::DeleteAccount(doc, req); });
         if (!st) return zb::Fail(st.error());
         s->ReconcileLoops();
         return domain::ImAccountDeleteResp{};
       },
       admin},
      {kCallRouteList, "route.list",
       [s](P c, domain::ImRouteListReq) -> Result<domain::ImRouteListResp> {
         if (Status st = RequireAdminIfIdentified(c, kCallRouteList); !st) return zb::Fail(st.error());
         Result<core::Document> doc = s->store->Load(kCallRouteList, "routes");
         if (!doc) return zb::Fail(doc.error());
         domain::ImRouteListResp out;
         out.Items = std::move(doc->Routes);
         return out;
       },
       admin},
      {kCallRouteSet, "route.set",
       [s](P c, domain::ImRouteSetReq req) -> Result<domain::ImRouteSetResp> {
         if (Status st = RequireAdminIfIdentified(c, kCallRouteSet); !st) return zb::Fail(st.error());
         Result<domain::ImRoute> r = s->RouteSet(kCallRouteSet, req);
         if (!r) return zb::Fail(r.error());
         // A mount keeps the poll loop going, which releases it once its
         // agent is gone.
         s->ScheduleReplyPollTick(c);
         domain::ImRouteSetResp out;
         out.Route = std::move(*r);
         return out;
       },
       admin},
      {kCallRouteDelete, "route.delete",
       [s](P c, domain::ImRouteDeleteReq req) -> Result<domain::ImRouteDeleteResp> {
         if (Status st = RequireAdminIfIdentified(c, kCallRouteDelete); !st) return zb::Fail(st.error());
         if (Status st = s->RouteDelete(kCallRouteDelete, req); !st) return zb::Fail(st.error());
         return domain::ImRouteDeleteResp{};
       },
       admin},
      {kCallStatus, "status",
       [s](P, domain::ImStatusReq) -> Result<domain::ImStatusResp> {
         Result<core::Document> doc = s->store->Load(kCallStatus, "accounts");
         if (!doc) return zb::Fail(doc.error());
         domain::ImStatusResp out;
         std::lock_guard lk(s->links_mu);
         for (const domain::ImAccount& a : doc->Accounts) {
           domain::ImAccountView v = core::ViewOf(a);
           if (a.Enabled) {
             auto link = s->links.find(a.ID);
             const bool connected = link != s->links.end() && link->second.connected;
             v.Status = std::string(connected ? kStatusConnected : kStatusDisconnected);
             if (link != s->links.end()) {
               v.BotUsername = link->second.bot_username;
               if (!connected) v.StatusDetail = link->second.last_error;
             }
           }
           out.Items.push_back(std::move(v));
         }
         return out;
       },
       pub},
      {kCallInbound, "inbound",
       [s](const wa::ContextPtr& c, provider::InboundMessage msg) -> Status { return s->HandleInbound(c, msg); },
       internal},
      {kCallReplyPollTick, "reply poll tick",
       [s](const wa::ContextPtr& c) -> Status {
         s->HandleReplyPollTick(c);
         return {};
       },
       on_poll_loop},
  };
  for (const Row& r : rows) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "im: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Error::Prefix("im: expose service", st.error()));
  }
  // A bridge failed at its start polls nothing.
  if (s->store->Unreadable()) return {};
  if (s->HasMounts()) s->ScheduleReplyPollTick(ctx);
  s->ReconcileLoops();
  return {};
}

Status Actor::OnStop(const wa::ContextPtr&) {
  state_->StopLoops();
  return {};
}

}  // namespace quillnest::im
