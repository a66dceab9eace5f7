#include "pkg/policy/bridge.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/persist/encoding.h"
#include "wendrel/app/app.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/transport/json.h"

namespace quillnest::policy {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wc = wendrel::concurrency;
using wendrel::id::Role;

namespace {

// The roles of the runtime's own actors: they keep every right unless the
// matrix names them.
constexpr std::string_view kInternalRoles[] = {"system", "agent"};

void StderrLog(std::string_view level, std::string_view message, std::string_view,
               const wendrel::actor::LogFields& fields) {
  std::string line = fmt::format("{} {}", level, message);
  for (const auto& [k, v] : fields) {
    zb::Result<std::string> text = zarvo::transport::MarshalJSON(v);
    line += fmt::format(" {}={}", k, text ? *text : std::string("?"));
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Log(const wendrel::actor::LogHook& hook, std::string_view level, std::string_view message,
         wendrel::actor::LogFields fields = {}) {
  if (hook) {
    hook(level, message, "", fields);
  } else {
    StderrLog(level, message, "", fields);
  }
}

// Every scope the table and the matrix govern, in first-seen order.
std::vector<std::string> GovernedScopes(const std::vector<domain::PermissionEntry>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& scope) {
    if (seen.insert(scope).second) out.push_back(scope);
  };
  // A grant-only action's scopes stay open to reads: the gateway refuses
  // their changing calls to any role without a grant on its own.
  for (const ActionScopes& a : ActionTable()) {
    if (a.grant_only) continue;
    for (std::string_view s : a.scopes) add(std::string(s));
  }
  for (const domain::PermissionEntry& e : entries) {
    for (const auto& [action, allowed] : e.Actions) {
      if (GrantOnly(action)) continue;
      for (const std::string& s : ScopesOf(action)) add(s);
    }
  }
  return out;
}

void AppendRule(std::vector<Policy>& out, std::string scope, std::string_view role, bool allow) {
  out.push_back(Policy{.Scope = std::move(scope), .Role = Role(role), .Allow = allow});
}

}  // namespace

const std::vector<ActionScopes>& ActionTable() {
  // Never destroyed: a bridge's start job may still read it on its own
  // thread while the process exits.
  static const std::vector<ActionScopes>& table = *new std::vector<ActionScopes>{
      {"workspace.mount", {"workspace.add_mount", "workspace.remove_mount"}},
      {"workspace.unmount", {"workspace.remove_mount"}},
      {"workspace.create", {"workspace.create"}},
      {"workspace.create_agent", {"workspace.create_agent"}},
      {"workspace.save_agent_kind_config", {"workspace.save_agent_kind_config"}},
      // Driving an agent: its own calls that change what it holds or opens
      // (the agent is the target, the call id bare) beside the legacy scope.
      {"agent.invoke",
       {"agent", "task_create", "task_update", "task_delete", "task_cancel", "open_global_browser",
        "show_page_thumbnail"}},
      // Every call that reads a project's files, history or cards; the
      // project bounds each path by the caller's roots besides.
      {"project.read",
       {"project.read",
        "project.read_base64",
        "project.read_chunk",
        "project.list",
        "project.glob",
        "project.grep",
        "project.archive_export",
        "project.watch_file",
        "project.git_status",
        "project.git_log",
        "project.git_diff",
        "project.git_blame",
        "project.git_stash_list",
        "project.git_remote_list",
        "project.git_config_get",
        "project.review_file_content",
        "project.wiki_list_cards",
        "project.wiki_search_card_content",
        "project.wiki_get_card",
        "project.wiki_get_cards_batch",
        "project.wiki_get_card_hierarchy",
        "project.wiki_get_concept_tree"}},
      // Every call that changes a project's files, repository, cards, roots
      // or settings.
      {"project.write",
       {"project.write", "project.edit", "project.rm", "project.wiki_create_card", "project.wiki_create_map",
        "project.wiki_create_task_card", "project.wiki_edit_card", "project.worktree_create",
        "project.workflow_create_worktree", "project.card_mount", "project.card_unmount", "project.archive_import",
        "project.git_add", "project.git_commit", "project.git_push", "project.git_pull", "project.git_branch",
        "project.git_checkout", "project.git_reset", "project.git_stash_save", "project.git_stash_pop",
        "project.git_stash_drop", "project.git_remote_add", "project.git_remote_remove", "project.git_config_set",
        "project.wiki_delete_card", "project.wiki_set_status", "project.wiki_claim_task_card",
        "project.wiki_set_task_outputs", "project.wiki_set_map_owner", "project.wiki_set_task_dependencies",
        "project.wiki_template_save", "project.wiki_template_instantiate", "project.wiki_automation_bind",
        "project.wiki_set_map_inputs", "project.wiki_promote_node_outputs", "project.wiki_trigger_timer_card",
        "project.wiki_dispatch_plan", "project.wiki_toggle_timer", "project.graph_save", "project.sync_roots",
        "project.no_git_mode_set", "project.default_bundles_set", "project.worktree_copy", "project.worktree_discard",
        "project.spawn_agent", "project.set_protected_files",
        // A review of a change set may run the project's test command.
        "project.review_changeset"}},
      {"project.shell_exec", {"project.shell_exec"}},
      // The agents' own calls (an agent is the target, the call id bare) and
      // the workspace calls that drive or end agents.
      {"agent.drive",
       {"agent_pause",
        "agent_resume",
        "capture_profile",
        "chat_cancel_pending",
        "chat_submit",
        "compaction_configure",
        "coordinator_guidance_profile_clear",
        "coordinator_guidance_profile_increment",
        "coordinator_guidance_profile_update",
        "memory_dream",
        "memory_forget",
        "memory_save",
        "message_clear",
        "permission_mode_set",
        "session_fork",
        "session_import",
        "session_undo",
        "skill_mount",
        "skill_use",
        "storage_configure",
        "thinking_set_level",
        "turn_answer",
        "turn_cancel",
        "turn_middleware",
        "turn_pause",
        "turn_resume",
        "workflow_pause_all",
        "workflow_start",
        "workflow_stop",
        "workspace.agent_send_message",
        "workspace.agent_spawn_assign",
        "workspace.agent_spawn_by_type",
        "workspace.agent_review",
        "workspace.agent_assign",
        "workspace.agent_terminate",
        "workspace.gate_approve",
        "workspace.gate_reject",
        "workspace.workflow_start",
        "workspace.load_agent",
        "workspace.agent_status_update",
        "workspace.agent_access",
        "component_mount",
        "component_set_enabled",
        "component_unmount",
        "modes_unload_all",
        "open_ssh_session",
        "scheduler_bind",
        "scheduler_unbind",
        "workspace.agent_loaded",
        "workspace.agent_pause",
        "workspace.agent_resume",
        "workspace.agent_spawn_scheduler",
        "workspace.agent_unload"},
       true},
      // The workspace's own doors to a project's repository and cards.
      {"project.change",
       {"workspace.git_add",
        "workspace.git_amend",
        "workspace.git_branch",
        "workspace.git_checkout",
        "workspace.git_commit",
        "workspace.git_discard",
        "workspace.git_fetch",
        "workspace.git_merge",
        "workspace.git_pull",
        "workspace.git_push",
        "workspace.git_tag_create",
        "workspace.git_tag_delete",
        "workspace.git_config_set",
        "workspace.git_remote_add",
        "workspace.git_remote_remove",
        "workspace.git_reset",
        "workspace.git_stash_drop",
        "workspace.git_stash_pop",
        "workspace.git_stash_save",
        "workspace.wiki_create_card",
        "workspace.wiki_delete_card",
        "workspace.wiki_edit_card",
        "project.wiki_close_card",
        "project.wiki_open_card",
        "project.wiki_save_open_cards",
        "project.wiki_set_starred",
        "project.worktree_enter",
        "project.worktree_exit",
        "project.task_validate_outputs",
        "project.wiki_validate_card",
        "unified_graph.sync"},
       true},
      // Commands on this machine, one-off or in a terminal.
      {"shell.run", {"shell", "workspace.shell_pref_save"}, true},
      // Changing host files through the file service; its reads stay bounded
      // by the caller's roots whatever this grants.
      {"files.write", {"filesystem"}, true},
      // Signing in and out, and one's own account and page.
      {"account.self",
       {"user.auth_login", "user.auth_refresh", "user.auth_register", "user.auth_me", "user.page_locale",
        "user.update"},
       true},
      // Accounts, groups and this matrix: the administrator's unless granted.
      {"accounts.manage", {"user"}, true},
      // One's own arrangement of the page.
      {"workspace.ui",
       {"workspace.ui_save_ai_shell", "workspace.ui_save_dock", "workspace.ui_save_explorer",
        "workspace.ui_save_layout", "workspace.ui_save_panels", "workspace.ui_save_project_card_browser"},
       true},
      // The program's settings and the services that act for it: models,
      // tools, connections, extensions, notices and reports.
      {"program.settings",
       {"aiaggregator",
        "aimanager",
        "aistats",
        "appmanager",
        "browsermanager",
        "cloudaccount",
        "computeruse",
        "crawl",
        "dbmanager",
        "frpmanager",
        "glass_interact",
        "im",
        "interfacemanager",
        "lsp",
        "mcpmanager",
        "media",
        "oracle",
        "pluginhost",
        "puppet",
        "scheduler",
        "sshmanager",
        "storeclient",
        "toast",
        "voice",
        "websearch",
        "workbench",
        "zarvoapp",
        "inspect",
        "runtime",
        "workspace.preferences_save",
        "workspace.report_error",
        "workspace.debug_command_exec",
        "workspace.system_tree"},
       true},
      // A paired pair of glasses: its own glasses session.
      {"glass.session", {"glass_interact"}, true},
      // The calls that spend the user's credit at a model, voice or search
      // provider: completions, one-shot model decisions, speech both ways
      // and web searches. A role granted the program's settings makes them
      // too.
      {"model.use",
       {"aiaggregator.dispatch", "aiaggregator.summarize", "aiaggregator.intent", "aiaggregator.tool_judge",
        "aiaggregator.probe_tokens", "complete_message", "voice.synthesize", "voice.recognize", "websearch.search"},
       true},
  };
  return table;
}

bool GrantOnly(std::string_view action) {
  for (const ActionScopes& a : ActionTable()) {
    if (a.action == action) return a.grant_only;
  }
  return false;
}

std::vector<std::string> ScopesOf(std::string_view action) {
  for (const ActionScopes& a : ActionTable()) {
    if (a.action == action) return {a.scopes.begin(), a.scopes.end()};
  }
  return {std::string(action)};
}

std::vector<Policy> MatrixDenyRules(const std::vector<domain::PermissionEntry>& entries) {
  std::vector<Policy> out;
  for (const domain::PermissionEntry& e : entries) {
    // The actions map is ordered by key, which is byte order.
    for (const auto& [action, allowed] : e.Actions) {
      if (allowed || GrantOnly(action)) continue;
      for (std::string& scope : ScopesOf(action)) AppendRule(out, std::move(scope), e.Role, false);
    }
  }
  return out;
}

std::vector<Policy> DefaultDenyRules() { return MatrixRules({}); }

std::vector<Policy> MatrixRules(const std::vector<domain::PermissionEntry>& entries) {
  const std::vector<std::string> governed = GovernedScopes(entries);
  std::set<std::string> named;
  for (const domain::PermissionEntry& e : entries) {
    if (!e.Role.empty()) named.insert(e.Role);
  }

  std::vector<Policy> out;
  // Deny by default: the wildcard rule decides for every role no rule names.
  for (const std::string& scope : governed) AppendRule(out, scope, "", false);
  for (std::string_view role : kInternalRoles) {
    if (named.contains(std::string(role))) continue;
    for (const std::string& scope : governed) AppendRule(out, scope, role, true);
  }
  // A named role: what it allows, then what it denies, so that a scope two
  // actions share stays denied when either denies it (a later rule of the
  // same scope and role replaces an earlier one).
  for (const domain::PermissionEntry& e : entries) {
    if (e.Role.empty()) continue;
    for (const auto& [action, allowed] : e.Actions) {
      if (!allowed) continue;
      for (std::string& scope : ScopesOf(action)) AppendRule(out, std::move(scope), e.Role, true);
    }
  }
  std::vector<Policy> denied = MatrixDenyRules(entries);
  for (Policy& p : denied) {
    if (p.Role.Empty()) {
      // An entry without a role denies its scopes to every role, named
      // ones included.
      for (const std::string& role : named) AppendRule(out, p.Scope, role, false);
      for (std::string_view role : kInternalRoles) {
        if (!named.contains(std::string(role))) AppendRule(out, p.Scope, role, false);
      }
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The host -------------------------------------------------------------------

namespace {

class AppHost final : public StoreHost {
 public:
  explicit AppHost(std::weak_ptr<wendrel::app::App> app) : app_(std::move(app)) {}
  wendrel::actor::RefPtr LookupService(std::string_view name) override {
    std::shared_ptr<wendrel::app::App> app = app_.lock();
    return app ? app->LookupService(name) : nullptr;
  }
  std::shared_ptr<wendrel::service::PolicyStore> PolicyStore() override {
    std::shared_ptr<wendrel::app::App> app = app_.lock();
    return app ? app->PolicyStore() : nullptr;
  }

 private:
  std::weak_ptr<wendrel::app::App> app_;
};

}  // namespace

std::shared_ptr<StoreHost> HostOf(const std::shared_ptr<wendrel::app::App>& app) {
  return std::make_shared<AppHost>(app);
}

// Loading --------------------------------------------------------------------

zb::Result<std::vector<domain::PermissionEntry>> FetchPermissionMatrix(const wc::ContextPtr& ctx,
                                                                       const wendrel::actor::RefPtr& service) {
  const std::vector<wendrel::message::Headers> headers = {
      {{std::string(wendrel::message::kHeaderCallerRole), std::string(kBridgeRole)},
       {std::string(wendrel::message::kHeaderCallerSubject), std::string(kBridgeSubject)}}};
  zb::Result<wendrel::actor::CallPtr> call = service->Invoke(ctx, kCallPermissionGet, zs::Any{}, headers);
  if (!call) return zb::Fail(call.error());
  zb::Result<zs::Any> reply = (*call)->Final(ctx);
  (void)(*call)->Close();
  if (!reply) return zb::Fail(reply.error());
  // The reply is the record itself or the JSON its handler encoded; either
  // way it is read as stored documents are.
  std::string json;
  if (const zs::Bytes* bytes = reply->Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> text = zarvo::transport::MarshalJSON(*reply);
    if (!text) return zb::Fail(zb::Wrapf(text.error(), "unmarshal permission matrix: {}", text.error().Text()));
    json = std::move(*text);
  }
  domain::PermissionMatrix matrix;
  if (zb::Status st = persist::Decode(json, zarvo::transport::ValueRef::Of(matrix)); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "unmarshal permission matrix: {}", st.error().Text()));
  }
  return std::move(matrix.Entries);
}

zb::Status ReloadPolicyStoreFromUser(const wc::ContextPtr& ctx, StoreHost& host, const wendrel::actor::LogHook& log) {
  wendrel::actor::RefPtr service = host.LookupService(kUserService);
  if (!service) return zb::Fail(std::string("user service not found"));
  zb::Result<std::vector<domain::PermissionEntry>> entries = FetchPermissionMatrix(ctx, service);
  if (!entries) return zb::Fail(zb::Wrapf(entries.error(), "fetch permission matrix: {}", entries.error().Text()));
  const std::vector<Policy> rules = MatrixRules(*entries);
  std::shared_ptr<wendrel::service::PolicyStore> store = host.PolicyStore();
  if (!store) return zb::Fail(std::string("reload policy store: no policy store"));
  if (zb::Status st = store->Reload(rules); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "reload policy store: {}", st.error().Text()));
  }
  Log(log, wendrel::actor::kLevelDebug, "policy store reloaded from user permission matrix",
      {{"rules", static_cast<std::int64_t>(rules.size())}});
  return {};
}

// The bridge -----------------------------------------------------------------

namespace {

// The started bridges, for MatrixChanged. Outlives static destruction: a
// late matrix change may still look.
struct Listeners {
  std::mutex mu;
  std::vector<std::weak_ptr<Bridge>> bridges;  // guarded by mu
};
Listeners& TheListeners() {
  static zarvo::base::NoDestructor<Listeners> listeners;
  return *listeners;
}

void Listen(const std::shared_ptr<Bridge>& bridge) {
  Listeners& l = TheListeners();
  std::lock_guard lk(l.mu);
  std::erase_if(l.bridges, [](const std::weak_ptr<Bridge>& w) { return w.expired(); });
  l.bridges.push_back(bridge);
}

void Unlisten(const Bridge* bridge) {
  Listeners& l = TheListeners();
  std::lock_guard lk(l.mu);
  std::erase_if(l.bridges, [&](const std::weak_ptr<Bridge>& w) {
    std::shared_ptr<Bridge> b = w.lock();
    return !b || b.get() == bridge;
  });
}

}  // namespace

void MatrixChanged() {
  std::vector<std::shared_ptr<Bridge>> live;
  {
    Listeners& l = TheListeners();
    std::lock_guard lk(l.mu);
    for (const std::weak_ptr<Bridge>& w : l.bridges) {
      if (std::shared_ptr<Bridge> b = w.lock()) live.push_back(std::move(b));
    }
  }
  // Outside the lock: Notify takes the bridge's own.
  for (const std::shared_ptr<Bridge>& b : live) b->Notify();
}

std::shared_ptr<Bridge> Bridge::New(std::shared_ptr<StoreHost> host, Options options) {
  return std::shared_ptr<Bridge>(new Bridge(std::move(host), std::move(options)));
}

Bridge::Bridge(std::shared_ptr<StoreHost> host, Options options)
    : host_(std::move(host)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : wc::RealClock()) {}

void Bridge::Start() {
  // A boot that ended before its actors started stops the bridge before the
  // start job gets here: starting then would leave a listener nobody removes.
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  if (std::shared_ptr<wendrel::service::PolicyStore> store = host_->PolicyStore()) {
    (void)store->Reload(DefaultDenyRules());
  }
  Listen(shared_from_this());
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    Unlisten(this);  // Stop ran while this was starting
    return;
  }
  ScheduleLocked(wc::Duration::zero());
}

void Bridge::Notify() {
  std::lock_guard lk(mu_);
  if (running_) {
    again_ = true;
    return;
  }
  // A retry waiting for its time gives way to a load now: the news is that
  // the matrix can be read (the accounts service has just started) or has
  // changed. Should the retry fire meanwhile, Run's guard makes the two one.
  if (scheduled_) {
    timer_.Stop();
    scheduled_ = false;
  }
  ScheduleLocked(wc::Duration::zero());
}

void Bridge::Stop() {
  Unlisten(this);
  wc::Timer timer;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    timer = timer_;
  }
  timer.Stop();
}

std::uint64_t Bridge::Loads() const {
  std::lock_guard lk(mu_);
  return loads_;
}

void Bridge::ScheduleLocked(wc::Duration delay) {
  if (stopped_ || scheduled_) return;
  scheduled_ = true;
  timer_ = clock_.AfterFunc(delay, [weak = weak_from_this()] {
    if (std::shared_ptr<Bridge> self = weak.lock()) self->Run();
  });
}

void Bridge::Run() {
  {
    std::lock_guard lk(mu_);
    scheduled_ = false;
    if (stopped_ || running_) return;
    running_ = true;
    again_ = false;
  }
  auto [ctx, cancel] = wc::WithTimeout(wc::Background(), options_.call_timeout, clock_);
  zb::Status st = ReloadPolicyStoreFromUser(ctx, *host_, options_.log);
  cancel();
  if (!st) {
    Log(options_.log, wendrel::actor::kLevelWarn, "policy bridge: failed to load permission matrix; retrying",
        {{"error", st.error().Text()}});
  }
  std::lock_guard lk(mu_);
  running_ = false;
  if (st) ++loads_;
  // A notice that came during this load, failed or not, is answered at
  // once; only a failure with no news waits for the retry.
  if (again_) {
    ScheduleLocked(wc::Duration::zero());
  } else if (!st) {
    ScheduleLocked(options_.retry);
  }
}

}  // namespace quillnest::policy
