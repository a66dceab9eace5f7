// Who the caller is, the preference table, the command shell choice and the
// layout of the workbench window: thirteen calls over account_prefs_ and ui_
// (both under mu_), the Git bash adoption at load and the push of the shell
// environment into every kind configuration.
#include "pkg/actor/workspace/workspace_prefs.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/actor/workspace/workspace.h"
#include "pkg/actor/workspace/workspace_spawn.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;

// Shell access --------------------------------------------------------------------

ShellAccess::ShellAccess(std::shared_ptr<const util::Platform> platform) : platform_(std::move(platform)) {
  // A detector of its own exists only when a platform was given. Without one detector_ stays null,
  // and that null is what the methods below test to fall back to the process-wide functions.
  if (platform_) detector_ = std::make_unique<util::ShellDetector>(*platform_);
}

ShellAccess::~ShellAccess() = default;

util::ShellInfo ShellAccess::Detect() { return detector_ ? detector_->Detect() : util::DetectShellInfo(); }

// Later detections depend on this choice, so it must be set before Detect or Environment is asked
// for the new shell. In the fallback the choice is process-wide and not limited to this object.
void ShellAccess::SetPreference(const std::string& kind) {
  if (detector_) {
    detector_->SetPreference(kind);
  } else {
    util::SetShellPreference(kind);
  }
}

std::vector<util::DetectedShell> ShellAccess::Candidates() {
  return detector_ ? detector_->WindowsShells() : util::DetectWindowsShells();
}

std::map<std::string, std::string> ShellAccess::Environment() {
  return detector_ ? detector_->Environment() : util::DetectEnvironment();
}

// Goes by platform_ and not by detector_, but the two are set together, so the system named is the
// one the shells are detected on.
std::string ShellAccess::OS() const { return platform_ ? platform_->OS() : util::HostPlatform().OS(); }

// Rules ----------------------------------------------------------------------------

domain::ShellCandidate CandidateOf(const util::DetectedShell& shell) {
  domain::ShellCandidate c;
  c.Kind = shell.Kind;
  c.Executable = shell.Executable;
  c.ExtraBin = shell.ExtraBin;
  c.Available = shell.Available;
  return c;
}

domain::ShellCandidate CurrentShellOf(const util::ShellInfo& info) {
  domain::ShellCandidate c;
  c.Kind = util::ShellKindFromInfo(info);
  // A shell that maps to no known kind is still reported, under its plain name.
  if (c.Kind.empty()) c.Kind = info.Name;
  c.Executable = info.Executable;
  c.ExtraBin = info.ExtraBin;
  c.Available = info.IsAvailable();
  return c;
}

std::string OrAnonymous(std::string text) { return text.empty() ? std::string(kAnonymous) : text; }

// Builds the header of the next layout record and carries over the stored sub-records, so a caller
// replaces one part without losing the others.
domain::WorkspaceUIModel UIModelForSave(const domain::WorkspaceUIModel& stored, const std::string& workspace_id,
                                        std::int32_t version) {
  domain::WorkspaceUIModel out = stored;
  // The request's id comes first, then the stored one, then "default", so the result is never
  // empty; "workspace.ui_get" relies on that to tell a saved model from none.
  out.WorkspaceID = !workspace_id.empty() ? workspace_id : !stored.WorkspaceID.empty() ? stored.WorkspaceID : "default";
  // Zero or a negative number counts as not given. With 4 stored, a request of 7 gives 7 and a
  // request of 0 gives 4; with nothing stored, 0 gives 1.
  out.Version = version > 0 ? version : stored.Version > 0 ? stored.Version : 1;
  out.SchemaVersion = stored.SchemaVersion > 0 ? stored.SchemaVersion : 1;
  return out;
}

std::map<std::string, std::string> PreferencesForSave(const std::map<std::string, std::string>& stored,
                                                      std::map<std::string, std::string> requested, bool admin) {
  if (admin) return requested;
  // The mode every later agent runs with is an administrator's choice: an
  // agent or a viewer must not turn on "auto" for all of them.
  const std::string key(kPrefPermissionMode);
  // Erasing first and then restoring covers every case: a caller who is not an administrator can
  // neither set, change nor drop the entry. If "auto" is stored and the request omits the key,
  // "auto" stays; if nothing is stored, a requested "auto" is dropped.
  requested.erase(key);
  if (auto it = stored.find(key); it != stored.end()) requested.emplace(key, it->second);
  return requested;
}

// Acts on a change of Git bash's presence, not on the presence itself, and edits `prefs` in place.
// On the first start that finds it with no shell chosen, the shell becomes Git bash, the flag
// becomes "1" and both results are true. The next start finds flag and machine in agreement and
// leaves the preferences alone, even if the shell entry was emptied meanwhile.
ShellAdoption ReconcileShellAdoption(std::map<std::string, std::string>& prefs, bool gitbash_present) {
  ShellAdoption out;
  const std::string present_key(kPrefGitBashPresent);
  auto flag = prefs.find(present_key);
  // A missing flag reads as "not present", so a machine that never had Git bash causes no write.
  const bool previous = flag != prefs.end() && flag->second == "1";
  if (gitbash_present == previous) return out;
  out.changed = true;
  if (gitbash_present) {
    // A shell the user has chosen is never replaced; only a missing or empty entry is filled.
    auto shell = prefs.find(std::string(kPrefShell));
    if (shell == prefs.end() || shell->second.empty()) {
      prefs[std::string(kPrefShell)] = std::string(kShellGitBash);
      out.adopted = true;
    }
  }
  // When Git bash disappears only the flag changes, to "0", and the shell entry stays. Finding it
  // again later then counts as a new change.
  prefs[present_key] = gitbash_present ? "1" : "0";
  return out;
}

std::map<std::string, std::string> MergeEnvironment(std::map<std::string, std::string> existing,
                                                    const std::map<std::string, std::string>& detected) {
  // A detected value wins over an existing one of the same name. Names that were not detected are
  // kept, including those from an earlier detection.
  for (const auto& [k, v] : detected) existing.insert_or_assign(k, v);
  return existing;
}

// The actor's part ------------------------------------------------------------------

ShellAccess& Actor::Shell() {
  // Calls run beside each other, so the first use may come from several tasks at once; call_once
  // makes them share one object.
  std::call_once(shell_once_, [this] { shell_ = std::make_unique<ShellAccess>(options_.shell_platform); });
  return *shell_;
}

// Returns true only when Git bash was adopted, not when just the flag changed. The candidates are
// gathered before mu_ is taken; a list without Git bash counts as not present.
bool Actor::AdoptShellAfterLoad() {
  bool present = false;
  for (const util::DetectedShell& s : Shell().Candidates()) {
    if (s.Kind == kShellGitBash) present = s.Available;
  }
  std::unique_lock lk(mu_);
  const ShellAdoption adoption = ReconcileShellAdoption(account_prefs_.Preferences, present);
  if (!adoption.changed) return false;
  (void)SaveAccountPrefsCardLocked();  // the next start decides again
  // The environment refresh that follows detects with the new choice.
  if (adoption.adopted) Shell().SetPreference(std::string(kShellGitBash));
  return adoption.adopted;
}

void Actor::RefreshKindShellEnvironments() {
  std::unique_lock lk(mu_);
  RefreshShellEnvironmentLocked();
}

// REQUIRES: mu_ held exclusively. It is taken before kind_configs_mu_, and that order must be kept
// to avoid a deadlock. The result is changed in memory only, so saving the kinds is up to the
// caller.
void Actor::RefreshShellEnvironmentLocked() {
  // Detection runs before kind_configs_mu_ is taken, so readers of the kinds do not wait for it.
  const std::map<std::string, std::string> detected = Shell().Environment();
  std::unique_lock lk(kind_configs_mu_);
  for (domain::AgentKindConfig& c : kind_configs_) c.EnvironmentContext = MergeEnvironment(c.EnvironmentContext, detected);
}

void Actor::AddPrefsHandlers(Handlers& h) {
  // Built from the caller's identity alone, with no stored state and so no lock.
  h.emplace("workspace.account", [this](const wa::PureContextPtr& c) -> domain::AccountSnapshot {
    const wendrel::id::Identity who = c->Identity();
    const std::string subject = OrAnonymous(who.Subject);
    const std::string role = OrAnonymous(who.Role.Text());
    domain::AccountSnapshot out;
    out.AccountID = subject;
    out.DisplayName = subject;
    out.Roles = {role};
    // This is the workspace actor's own id, not one of the caller's.
    out.DefaultActor.ActorID = actor_id_;
    out.DefaultActor.ActorType = "human";
    out.DefaultActor.SessionID = c->CallID();
    out.DefaultActor.TrustLevel = role;
    out.DefaultActor.AuthenticatedAs = subject;
    return out;
  });
  h.emplace("workspace.session", [this](const wa::PureContextPtr& c) -> domain::SessionSnapshot {
    const wendrel::id::Identity who = c->Identity();
    domain::SessionSnapshot out;
    // No session is kept: the id is that of the present call, so it does not link one call to the
    // next.
    out.SessionID = c->CallID();
    out.ConnectionID = actor_id_;
    out.AccountID = OrAnonymous(who.Subject);
    out.ClientKind = "web";
    out.DisplayName = out.AccountID;
    out.TrustLevel = OrAnonymous(who.Role.Text());
    out.ActorType = "human";
    out.Online = true;
    return out;
  });
  h.emplace("workspace.preferences_get", [this](const wa::PureContextPtr&) -> domain::AccountPreferencesSnapshot {
    std::shared_lock lk(mu_);
    // Either sign shows that something was saved: a save with no entries but version 3 is returned
    // as stored. Otherwise a default is made up for the answer and not stored, as the shared lock
    // allows no write.
    if (!account_prefs_.Preferences.empty() || account_prefs_.Version != 0) return account_prefs_;
    domain::AccountPreferencesSnapshot fresh;
    fresh.AccountID = "root";
    fresh.Version = 1;
    return fresh;
  });
  h.emplace("workspace.preferences_save",
            [this](const wa::PureContextPtr& c,
                   domain::SaveAccountPreferencesCommand req) -> domain::AccountPreferencesSnapshot {
              const bool admin = c->Identity().Role.Text() == policy::kRoleAdmin;
              std::unique_lock lk(mu_);
              // Replaced whole: keys the page leaves out are gone. The shell
              // entry takes effect at the next start.
              account_prefs_.Preferences =
                  PreferencesForSave(account_prefs_.Preferences, std::move(req.Preferences), admin);
              account_prefs_.AccountID = std::move(req.AccountID);
              // Taken as sent, without a comparison with the stored version.
              account_prefs_.Version = req.Version;
              SaveAccountPrefsOrLogLocked();
              // The copy is made while the lock is still held. It may differ from the request,
              // since the permission mode of a caller who is not an administrator was put back.
              return account_prefs_;
            });
  h.emplace("workspace.shell_env_probe", [this](const wa::PureContextPtr&) -> domain::ShellEnvProbeResp {
    domain::ShellEnvProbeResp out;
    for (const util::DetectedShell& s : Shell().Candidates()) out.Candidates.push_back(CandidateOf(s));
    out.Current = CurrentShellOf(Shell().Detect());
    out.Platform = Shell().OS();
    return out;
  });
  h.emplace("workspace.shell_pref_save",
            [this](const wa::PureContextPtr&, domain::ShellPrefSaveReq req) -> domain::ShellPrefSaveResp {
              {
                // Held over the whole change, so two choices made at once cannot leave the
                // preference of one with the environment of the other.
                std::unique_lock lk(mu_);
                account_prefs_.Preferences[std::string(kPrefShell)] = req.Kind;
                // Must come before the refresh, which detects the environment for the shell
                // currently preferred.
                Shell().SetPreference(req.Kind);
                RefreshShellEnvironmentLocked();
                SaveAccountPrefsOrLogLocked();
                // The refresh changed the kind configurations as well, so they are saved with the
                // preference. It has released kind_configs_mu_ by now.
                SaveAgentKindConfigsOrLog();
              }
              Shell().SetPreference(req.Kind);
              domain::ShellPrefSaveResp out;
              out.Kind = req.Kind;
              // Kind echoes the request, while Current is what detection reports after the choice.
              out.Current = CurrentShellOf(Shell().Detect());
              return out;
            });
  h.emplace("workspace.ui_get", [this](const wa::PureContextPtr&) -> domain::WorkspaceUIModel {
    std::shared_lock lk(mu_);
    // An empty WorkspaceID means no layout was saved yet, because UIModelForSave always fills it
    // in.
    return ui_.WorkspaceID.empty() ? DefaultUIModel() : ui_;
  });
  // Each save replaces its sub-record whole; no version check, the last
  // save wins.
  auto save = [this](const std::string& workspace_id, std::int32_t version, auto&& set) {
    // Held from the read of the stored model to the save, so two saves of different parts both
    // survive.
    std::unique_lock lk(mu_);
    ui_ = UIModelForSave(ui_, workspace_id, version);
    set(ui_);
    SaveUIOrLogLocked();
    return ui_;
  };
  // `save` is captured by copy because the local ends with this function. The setter may refer to
  // `req` and move from it, since it runs before `save` returns.
  h.emplace("workspace.ui_save_layout",
            [save](const wa::PureContextPtr&, domain::SaveWorkspaceLayoutCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version, [&](domain::WorkspaceUIModel& m) { m.Layout = std::move(req.Layout); });
            });
  h.emplace("workspace.ui_save_panels",
            [save](const wa::PureContextPtr&, domain::SaveWorkspacePanelsCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version, [&](domain::WorkspaceUIModel& m) { m.Panels = std::move(req.Panels); });
            });
  h.emplace("workspace.ui_save_dock",
            [save](const wa::PureContextPtr&, domain::SaveWorkspaceDockCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version, [&](domain::WorkspaceUIModel& m) { m.Dock = req.Dock; });
            });
  h.emplace("workspace.ui_save_ai_shell",
            [save](const wa::PureContextPtr&, domain::SaveWorkspaceAIShellCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version,
                          [&](domain::WorkspaceUIModel& m) { m.AIShell = std::move(req.AIShell); });
            });
  h.emplace("workspace.ui_save_project_card_browser",
            [save](const wa::PureContextPtr&,
                   domain::SaveWorkspaceProjectCardBrowserCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version,
                          [&](domain::WorkspaceUIModel& m) { m.ProjectCardBrowser = std::move(req.ProjectCardBrowser); });
            });
  // As with the other parts, a request with no workspace id and version 0 keeps the stored ones:
  // with version 5 stored, the answer has version 5, the new explorer and the layout, panels and
  // dock as they were.
  h.emplace("workspace.ui_save_explorer",
            [save](const wa::PureContextPtr&, domain::SaveWorkspaceExplorerCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version,
                          [&](domain::WorkspaceUIModel& m) { m.Explorer = std::move(req.Explorer); });
            });
}

}  // namespace quillnest::workspace
