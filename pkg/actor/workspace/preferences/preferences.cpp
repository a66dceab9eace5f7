// Who the caller is, the preference table, the command shell choice and the
// layout of the workbench window: thirteen calls over the workspace's stored
// preference table and window layout, read and changed through the sources
// the workspace hands the wing.
#include "pkg/actor/workspace/preferences/preferences.h"
#include "pkg/actor/workspace/preferences/preferences_wing.h"

#include <utility>

#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;

// Shell access --------------------------------------------------------------------

ShellAccess::ShellAccess(std::shared_ptr<const util::Platform> platform) : platform_(std::move(platform)) {
  // The test is on the member because the parameter has already been moved from. A detector is
  // built only when a platform was handed in, and the methods below use its presence to choose
  // between this object's own detector and the free functions of util.
  if (platform_) detector_ = std::make_unique<util::ShellDetector>(*platform_);
}

ShellAccess::~ShellAccess() = default;

util::ShellInfo ShellAccess::Detect() { return detector_ ? detector_->Detect() : util::DetectShellInfo(); }

// Takes the same branch as Detect, so the preference lands on the detector that a later Detect
// asks. Setting it through util while detector_ exists would leave this object's detector without
// it.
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

// Tests platform_ rather than detector_; the constructor sets up both or neither, so the answer
// belongs to the same platform the detector was built on.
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
  // The kind is derived from the detection result. When no kind can be derived, the shell's name
  // stands in, so the page still has something to show.
  c.Kind = util::ShellKindFromInfo(info);
  if (c.Kind.empty()) c.Kind = info.Name;
  c.Executable = info.Executable;
  c.ExtraBin = info.ExtraBin;
  c.Available = info.IsAvailable();
  return c;
}

// Carries the same id and versions that UIModelForSave gives a record with an empty id and zero
// versions, so a page sees the same values before and after its first save.
domain::WorkspaceUIModel DefaultUIModel() {
  domain::WorkspaceUIModel ui;
  ui.WorkspaceID = "default";
  ui.Version = 1;
  ui.SchemaVersion = 1;
  return ui;
}

std::string OrAnonymous(std::string text) { return text.empty() ? std::string(kAnonymous) : text; }

// Starts from a copy of the stored record, so the sub-records that a save does not touch survive
// it.
domain::WorkspaceUIModel UIModelForSave(const domain::WorkspaceUIModel& stored, const std::string& workspace_id,
                                        std::int32_t version) {
  domain::WorkspaceUIModel out = stored;
  // The id in the request wins, then the stored one, then "default", so a saved record never has
  // an empty id. The "workspace.ui_get" handler relies on this.
  out.WorkspaceID = !workspace_id.empty() ? workspace_id : !stored.WorkspaceID.empty() ? stored.WorkspaceID : "default";
  // A positive version is taken as sent and nothing is incremented: with 4 stored, a request of 7
  // gives 7, a request of 0 keeps 4, and 0 on both sides gives 1.
  out.Version = version > 0 ? version : stored.Version > 0 ? stored.Version : 1;
  // The schema version comes from the stored record alone; a request has no say in it.
  out.SchemaVersion = stored.SchemaVersion > 0 ? stored.SchemaVersion : 1;
  return out;
}

std::map<std::string, std::string> PreferencesForSave(const std::map<std::string, std::string>& stored,
                                                      std::map<std::string, std::string> requested, bool admin) {
  if (admin) return requested;
  // The mode every later agent runs with is an administrator's choice: an
  // agent or a viewer must not turn on "auto" for all of them.
  const std::string key(kPrefPermissionMode);
  // Whatever the request says about the mode is dropped first, then the stored entry is put back.
  // With "auto" requested and "ask" stored the result holds "ask"; with nothing stored the key is
  // absent. Without the erase, emplace would keep the requested value.
  requested.erase(key);
  if (auto it = stored.find(key); it != stored.end()) requested.emplace(key, it->second);
  return requested;
}

// Edits prefs in place and acts only when the presence of Git Bash differs from the recorded flag;
// `changed` tells the caller that prefs was modified.
ShellAdoption ReconcileShellAdoption(std::map<std::string, std::string>& prefs, bool gitbash_present) {
  ShellAdoption out;
  const std::string present_key(kPrefGitBashPresent);
  auto flag = prefs.find(present_key);
  // A missing flag counts as "not present", so the first run that finds Git Bash is treated as its
  // arrival.
  const bool previous = flag != prefs.end() && flag->second == "1";
  // While the flag already matches, the shell entry is left alone: if it is emptied after an
  // adoption, it stays empty as long as Git Bash remains present.
  if (gitbash_present == previous) return out;
  out.changed = true;
  if (gitbash_present) {
    auto shell = prefs.find(std::string(kPrefShell));
    // An empty entry counts as no choice. A shell already chosen is kept, and then `changed` is
    // true while `adopted` stays false.
    if (shell == prefs.end() || shell->second.empty()) {
      prefs[std::string(kPrefShell)] = std::string(kShellGitBash);
      out.adopted = true;
    }
  }
  // When Git Bash disappears only the flag changes, to "0"; the shell entry keeps its value.
  prefs[present_key] = gitbash_present ? "1" : "0";
  return out;
}

std::map<std::string, std::string> MergeEnvironment(std::map<std::string, std::string> existing,
                                                    const std::map<std::string, std::string>& detected) {
  // Detected values win and other existing keys stay: {A=1, B=2} merged with {B=3, C=4} gives
  // {A=1, B=3, C=4}.
  for (const auto& [k, v] : detected) existing.insert_or_assign(k, v);
  return existing;
}

// Handlers ------------------------------------------------------------------------

void PreferencesWing::AddHandlers(HandlerMap& h) {
  // The handlers hold a reference to the sources, not a copy, so the sources must outlive the
  // handler map.
  h.emplace("workspace.account", [&src = sources_](const wa::PureContextPtr& c) -> domain::AccountSnapshot {
    const wendrel::id::Identity who = c->Identity();
    const std::string subject = OrAnonymous(who.Subject);
    const std::string role = OrAnonymous(who.Role.Text());
    domain::AccountSnapshot out;
    out.AccountID = subject;
    out.DisplayName = subject;
    out.Roles = {role};
    out.DefaultActor.ActorID = src.ActorID();
    out.DefaultActor.ActorType = "human";
    out.DefaultActor.SessionID = c->CallID();
    out.DefaultActor.TrustLevel = role;
    out.DefaultActor.AuthenticatedAs = subject;
    return out;
  });
  h.emplace("workspace.session", [&src = sources_](const wa::PureContextPtr& c) -> domain::SessionSnapshot {
    const wendrel::id::Identity who = c->Identity();
    domain::SessionSnapshot out;
    out.SessionID = c->CallID();
    out.ConnectionID = src.ActorID();
    out.AccountID = OrAnonymous(who.Subject);
    out.ClientKind = "web";
    out.DisplayName = out.AccountID;
    out.TrustLevel = OrAnonymous(who.Role.Text());
    out.ActorType = "human";
    out.Online = true;
    return out;
  });
  h.emplace("workspace.preferences_get",
            [&src = sources_](const wa::PureContextPtr&) -> domain::AccountPreferencesSnapshot {
              domain::AccountPreferencesSnapshot stored = src.Prefs();
              // An empty table with a nonzero version was saved that way and is returned as it
              // stands. Only an empty table at version 0 is answered with the fresh snapshot,
              // which is not stored.
              if (!stored.Preferences.empty() || stored.Version != 0) return stored;
              domain::AccountPreferencesSnapshot fresh;
              fresh.AccountID = "root";
              fresh.Version = 1;
              return fresh;
            });
  h.emplace("workspace.preferences_save",
            [&src = sources_](const wa::PureContextPtr& c,
                              domain::SaveAccountPreferencesCommand req) -> domain::AccountPreferencesSnapshot {
              const bool admin = c->Identity().Role.Text() == policy::kRoleAdmin;
              // The callback moves the fields out of req, so it can run only once per request.
              return src.ChangePrefs([&](domain::AccountPreferencesSnapshot& stored) {
                // Replaced whole: keys the page leaves out are gone. The
                // shell entry takes effect at the next start.
                stored.Preferences = PreferencesForSave(stored.Preferences, std::move(req.Preferences), admin);
                stored.AccountID = std::move(req.AccountID);
                stored.Version = req.Version;
              });
            });
  h.emplace("workspace.shell_env_probe", [&src = sources_](const wa::PureContextPtr&) -> domain::ShellEnvProbeResp {
    domain::ShellEnvProbeResp out;
    for (const util::DetectedShell& s : src.Shell().Candidates()) out.Candidates.push_back(CandidateOf(s));
    out.Current = CurrentShellOf(src.Shell().Detect());
    out.Platform = src.Shell().OS();
    return out;
  });
  h.emplace("workspace.shell_pref_save",
            [&src = sources_](const wa::PureContextPtr&, domain::ShellPrefSaveReq req) -> domain::ShellPrefSaveResp {
              src.ChooseShell(req.Kind);
              src.Shell().SetPreference(req.Kind);
              domain::ShellPrefSaveResp out;
              out.Kind = req.Kind;
              // Detected after the preference is set, so the answer reflects the new choice; Kind
              // merely echoes the request.
              out.Current = CurrentShellOf(src.Shell().Detect());
              return out;
            });
  h.emplace("workspace.ui_get", [&src = sources_](const wa::PureContextPtr&) -> domain::WorkspaceUIModel {
    domain::WorkspaceUIModel stored = src.UI();
    // An empty id marks a layout that was never saved. The default is returned without being
    // stored.
    return stored.WorkspaceID.empty() ? DefaultUIModel() : stored;
  });
  // Each save replaces its sub-record whole; no version check, the last
  // save wins.
  auto save = [&src = sources_](const std::string& workspace_id, std::int32_t version, auto&& set) {
    return src.ChangeUI([&](domain::WorkspaceUIModel& stored) {
      stored = UIModelForSave(stored, workspace_id, version);
      set(stored);
    });
  };
  // `save` is a local of AddHandlers, so each handler keeps its own copy; a reference would dangle
  // once this function returns.
  h.emplace("workspace.ui_save_layout",
            [save](const wa::PureContextPtr&, domain::SaveWorkspaceLayoutCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version,
                          [&](domain::WorkspaceUIModel& m) { m.Layout = std::move(req.Layout); });
            });
  h.emplace("workspace.ui_save_panels",
            [save](const wa::PureContextPtr&, domain::SaveWorkspacePanelsCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version,
                          [&](domain::WorkspaceUIModel& m) { m.Panels = std::move(req.Panels); });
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
              return save(req.WorkspaceID, req.Version, [&](domain::WorkspaceUIModel& m) {
                m.ProjectCardBrowser = std::move(req.ProjectCardBrowser);
              });
            });
  // The sub-record is assigned, not merged: an Explorer sent with empty fields clears the stored
  // ones, while Layout, Panels and the rest are kept.
  h.emplace("workspace.ui_save_explorer",
            [save](const wa::PureContextPtr&, domain::SaveWorkspaceExplorerCommand req) -> domain::WorkspaceUIModel {
              return save(req.WorkspaceID, req.Version,
                          [&](domain::WorkspaceUIModel& m) { m.Explorer = std::move(req.Explorer); });
            });
}

}  // namespace quillnest::workspace
