/*
 * Boots workspaces over a temporary folder, sends them identity, preference, shell and layout
 * calls, and compares the answers with the documents left on disk. Where a test depends on which
 * shells are installed, a fake Windows platform is passed in at boot, which keeps the outcome
 * independent of the host. The role is the last argument of Call, and a call without it comes from
 * an anonymous caller. Tests about restarts boot several workspaces in turn over the same folder,
 * each in its own scope, so that one is gone before the next reads what it stored. The last test
 * needs no workspace and checks the adoption rule directly on tables.
 */
#include "pkg/actor/workspace/preferences/preferences.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/workspace/testing/workspace_fixture.h"

namespace quillnest::workspace {
namespace {

// A Windows machine with Git's bash installed (or not) and cmd on the path.
class FakeWindows final : public util::Platform {
 public:
  // Git's bash is put on disk but not into on_path_, so LookPath("bash") finds nothing and the
  // lead to it is the ProgramFiles variable. cmd is the reverse: LookPath knows it, while Exists
  // does not.
  explicit FakeWindows(bool git_bash) {
    env_["ProgramFiles"] = "C:\\Program Files";
    if (git_bash) {
      files_.insert("C:\\Program Files\\Git\\bin\\bash.exe");
      // Exists and IsDir look up exact strings and derive no parent folders, so a folder a
      // detector may ask for has to be entered by itself.
      dirs_.insert("C:\\Program Files\\Git\\bin");
    }
    on_path_["cmd"] = "C:\\Windows\\System32\\cmd.exe";
  }
  std::string OS() const override { return "windows"; }
  bool WindowsPaths() const override { return true; }
  // An unset variable reads as empty, so callers cannot tell it from one set to nothing. The name
  // is copied because this map type cannot be searched by a string_view.
  std::string Getenv(std::string_view name) const override {
    auto it = env_.find(std::string(name));
    return it == env_.end() ? "" : it->second;
  }
  bool Exists(const std::string& path) const override { return files_.contains(path) || dirs_.contains(path); }
  bool IsDir(const std::string& path) const override { return dirs_.contains(path); }
  // The fake's paths are absolute already. Resolving them through the host would go wrong on
  // Linux, where "C:\..." counts as a relative path.
  std::string Abs(const std::string& path) const override { return path; }
  // Programs are looked up by bare name, "cmd" and not "cmd.exe".
  std::optional<std::string> LookPath(std::string_view program) const override {
    auto it = on_path_.find(std::string(program));
    if (it == on_path_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> env_;
  std::set<std::string> files_, dirs_;
  std::map<std::string, std::string> on_path_;
};

using PrefsTest = WorkspaceTest;

// Reads the document from disk instead of asking the workspace, so a change that was made in
// memory but not saved fails the test.
domain::AccountPreferencesSnapshot StoredPrefs(const std::string& path) {
  return Decode<domain::AccountPreferencesSnapshot>(ReadFile(path));
}

TEST_F(PrefsTest, AnAnonymousCallerReadsAnonymousEverywhere) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  auto account = w.Call<domain::AccountSnapshot>("workspace.account", {});
  ASSERT_TRUE(account) << account.error().Text();
  EXPECT_EQ(account->AccountID, "anonymous");
  EXPECT_EQ(account->DisplayName, "anonymous");
  EXPECT_EQ(account->Roles, std::vector<std::string>{"anonymous"});
  // The actor id is the workspace's own and does not tell callers apart; the caller shows in the
  // trust level and AuthenticatedAs.
  EXPECT_EQ(account->DefaultActor.ActorID, kWorkspaceID);
  EXPECT_EQ(account->DefaultActor.ActorType, "human");
  EXPECT_EQ(account->DefaultActor.SessionID, "workspace.account");
  EXPECT_EQ(account->DefaultActor.TrustLevel, "anonymous");
  EXPECT_EQ(account->DefaultActor.AuthenticatedAs, "anonymous");
  auto session = w.Call<domain::SessionSnapshot>("workspace.session", {});
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->SessionID, "workspace.session");
  EXPECT_EQ(session->ConnectionID, kWorkspaceID);
  EXPECT_EQ(session->AccountID, "anonymous");
  EXPECT_EQ(session->TrustLevel, "anonymous");
  EXPECT_EQ(session->ActorType, "human");
  EXPECT_EQ(session->ClientKind, "web");
  EXPECT_TRUE(session->Online);
  // A role given is the trust level.
  auto admin = w.Call<domain::AccountSnapshot>("workspace.account", {}, "admin");
  ASSERT_TRUE(admin) << admin.error().Text();
  // The given role replaces "anonymous" in the list and is not added beside it.
  EXPECT_EQ(admin->Roles, std::vector<std::string>{"admin"});
}

TEST_F(PrefsTest, ASaveReplacesTheTableWholeAndKeepsTheShellUntilTheNextStart) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  domain::ShellPrefSaveReq shell;
  shell.Kind = "powershell7";
  ASSERT_TRUE(w.Call<domain::ShellPrefSaveResp>("workspace.shell_pref_save", shell));
  // This boot names no shell platform, and the choice shows up in the process-wide preference that
  // util::ShellPreference reads.
  ASSERT_EQ(util::ShellPreference(), "powershell7");

  domain::SaveAccountPreferencesCommand save;
  save.AccountID = "u";
  save.Version = 3;
  // The table has no "shell" entry, so this save drops the stored choice made above. The shell in
  // use must still be powershell7 afterwards.
  save.Preferences = {{"a", "1"}, {std::string(kPrefTheme), R"({"mode":"dark"})"}};
  auto saved = w.Call<domain::AccountPreferencesSnapshot>("workspace.preferences_save", save);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Preferences, save.Preferences);
  EXPECT_EQ(StoredPrefs(Doc("rprefs")).Preferences, save.Preferences);
  EXPECT_EQ(util::ShellPreference(), "powershell7");
  // The theme entry is also written out as a file of its own, holding the value's text unchanged.
  EXPECT_EQ(ReadFile(ThemePath()), R"({"mode":"dark"})");

  // AccountID and Version go out again as "u" and 3. The read below still gives 3, so the version
  // is stored as sent and not counted up.
  save.Preferences = {{"b", "2"}};
  ASSERT_TRUE(w.Call<domain::AccountPreferencesSnapshot>("workspace.preferences_save", save));
  auto got = w.Call<domain::AccountPreferencesSnapshot>("workspace.preferences_get", {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AccountID, "u");
  EXPECT_EQ(got->Version, 3);
  EXPECT_EQ(got->Preferences, save.Preferences);
  // Saving a table without the theme entry removes the theme file; otherwise the old theme would
  // outlive its preference.
  EXPECT_FALSE(Exists(ThemePath()));
  // The preference belongs to the process and not to the workspace, so without this reset
  // powershell7 would leak into tests that run later.
  util::SetShellPreference("");
}

TEST_F(PrefsTest, AnEmptyTableReadsAsTheRootAccountWithoutBeingStored) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  auto got = w.Call<domain::AccountPreferencesSnapshot>("workspace.preferences_get", {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AccountID, "root");
  EXPECT_EQ(got->Version, 1);
  // This holds where the start finds no Git's bash, since adopting it would put two entries into
  // the table.
  EXPECT_TRUE(got->Preferences.empty());
  auto ui = w.Call<domain::WorkspaceUIModel>("workspace.ui_get", {});
  ASSERT_TRUE(ui) << ui.error().Text();
  EXPECT_EQ(ui->WorkspaceID, "default");
  EXPECT_EQ(ui->Version, 1);
}

TEST_F(PrefsTest, OnlyAnAdministratorChangesThePermissionModeOfLaterAgents) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string mode(kPrefPermissionMode);
  struct Case {
    std::string role;
    std::map<std::string, std::string> sent;
    std::map<std::string, std::string> stored;
  };
  // The rows build on one another, as one workspace runs them in order. The admin's "ask" in row
  // three survives the viewer's "auto" in row four and the agent's empty table in row five, and
  // goes away when the admin sends an empty table in row six. Ordinary entries follow the request:
  // "x" from row two is gone by row three.
  const std::vector<Case> cases{
      {"agent", {{mode, "auto"}}, {}},
      {"", {{mode, "auto"}, {"x", "1"}}, {{"x", "1"}}},
      {"admin", {{mode, "ask"}}, {{mode, "ask"}}},
      {"viewer", {{mode, "auto"}, {"y", "2"}}, {{mode, "ask"}, {"y", "2"}}},
      {"agent", {}, {{mode, "ask"}}},
      {"admin", {}, {}},
  };
  for (const Case& c : cases) {
    domain::SaveAccountPreferencesCommand save;
    save.Preferences = c.sent;
    auto saved = w.Call<domain::AccountPreferencesSnapshot>("workspace.preferences_save", save, c.role);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->Preferences, c.stored) << "role " << c.role;
  }
}

TEST_F(PrefsTest, LayoutSavesFillTheModelAndKeepEachOther) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // With no workspace id and no version in the request, UIModelForSave falls back to the stored
  // model, here still the default one: "default" and 1.
  domain::SaveWorkspaceLayoutCommand layout;
  layout.Layout.LayoutJSON = "{}";
  auto first = w.Call<domain::WorkspaceUIModel>("workspace.ui_save_layout", layout);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->WorkspaceID, "default");
  EXPECT_EQ(first->Version, 1);
  EXPECT_EQ(first->SchemaVersion, 1);

  domain::SaveWorkspaceExplorerCommand explorer;
  explorer.Version = 7;
  explorer.Explorer.SelectedPath = "a/b";
  ASSERT_TRUE(w.Call<domain::WorkspaceUIModel>("workspace.ui_save_explorer", explorer));
  domain::SaveWorkspaceDockCommand dock;
  dock.Dock.LeftWidth = 300;
  dock.Dock.LeftTopPct = 0.5;
  auto docked = w.Call<domain::WorkspaceUIModel>("workspace.ui_save_dock", dock);
  ASSERT_TRUE(docked) << docked.error().Text();
  // The dock command carries no version, so the 7 stored by the explorer save stays. A version
  // above 0 in the request would have replaced it.
  EXPECT_EQ(docked->Version, 7);
  EXPECT_EQ(docked->Dock.LeftWidth, 300);
  // Each save replaces its own sub-record alone, so the layout and the explorer from the two
  // earlier saves must still be there.
  EXPECT_EQ(docked->Layout.LayoutJSON, "{}");
  EXPECT_EQ(docked->Explorer.SelectedPath, "a/b");
  const domain::WorkspaceUIModel stored = Decode<domain::WorkspaceUIModel>(ReadFile(Doc("rui")));
  // 0.5 has an exact binary form, so comparing for equality after the trip through the file is
  // sound.
  EXPECT_EQ(stored.Dock.LeftTopPct, 0.5);
  EXPECT_EQ(stored.Explorer.SelectedPath, "a/b");
}

std::vector<domain::AgentKindConfig> StoredKinds(const std::string& path) {
  return Decode<std::vector<domain::AgentKindConfig>>(ReadFile(path));
}

// Three starts over one folder cover the presence flag going from unset to 1, to 0 and back to 1.
TEST_F(PrefsTest, AFirstStartWithGitsBashAdoptsItAndAChosenShellStays) {
  BootOptions o;
  o.shell_platform = std::make_shared<FakeWindows>(true);
  {
    BootedWorkspace w(dir_.path(), o);
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    const auto prefs = StoredPrefs(Doc("rprefs")).Preferences;
    // The table was empty and Git's bash is present, so ReconcileShellAdoption fills in both
    // entries.
    EXPECT_EQ(prefs.at("shell"), "gitbash");
    EXPECT_EQ(prefs.at("shell_gitbash_present"), "1");
    const auto kinds = ActorTestPeer::Kinds(w.actor());
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(kinds.empty());
    for (const auto& k : kinds) EXPECT_EQ(k.EnvironmentContext.at("shell"), "gitbash") << k.Kind;
  }
  // Git's bash goes away: only the flag changes; its return does not
  // overrule a shell the user chose meanwhile.
  o.shell_platform = std::make_shared<FakeWindows>(false);
  {
    BootedWorkspace w(dir_.path(), o);
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    const auto prefs = StoredPrefs(Doc("rprefs")).Preferences;
    // The choice stays "gitbash" although the shell is gone. The flag's change from 1 to 0 is a
    // change to save, but not an adoption.
    EXPECT_EQ(prefs.at("shell"), "gitbash");
    EXPECT_EQ(prefs.at("shell_gitbash_present"), "0");
  }
  // Written between two starts, while no workspace is running that could overwrite it. The flag is
  // 0, so the next start sees Git's bash as newly appeared and has to decide against adopting it.
  WriteFile(Doc("rprefs"),
            R"({"AccountId":"u","Version":1,"Preferences":{"shell":"powershell7","shell_gitbash_present":"0"}})");
  o.shell_platform = std::make_shared<FakeWindows>(true);
  {
    BootedWorkspace w(dir_.path(), o);
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    const auto prefs = StoredPrefs(Doc("rprefs")).Preferences;
    EXPECT_EQ(prefs.at("shell"), "powershell7");
    EXPECT_EQ(prefs.at("shell_gitbash_present"), "1");
  }
}

TEST_F(PrefsTest, AShellChoiceIsStoredAppliedAndPushedIntoEveryKind) {
  BootOptions o;
  o.shell_platform = std::make_shared<FakeWindows>(true);
  BootedWorkspace w(dir_.path(), o);
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  auto probe = w.Call<domain::ShellEnvProbeResp>("workspace.shell_env_probe", {});
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->Platform, "windows");
  std::vector<std::string> kinds;
  for (const auto& c : probe->Candidates) kinds.push_back(c.Kind);
  // The list and its order are fixed and do not depend on what is installed: the fake has no
  // PowerShell, yet both kinds are listed.
  EXPECT_EQ(kinds, (std::vector<std::string>{"bash", "gitbash", "powershell7", "powershell5", "cmd"}));
  // Nobody has chosen a shell yet; the start adopted this one.
  EXPECT_EQ(probe->Current.Kind, "gitbash");
  EXPECT_TRUE(probe->Current.Available);

  domain::ShellPrefSaveReq req;
  req.Kind = "cmd";
  auto saved = w.Call<domain::ShellPrefSaveResp>("workspace.shell_pref_save", req);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Kind, "cmd");
  EXPECT_EQ(saved->Current.Kind, "cmd");
  // The path comes from the fake's LookPath entry for "cmd".
  EXPECT_EQ(saved->Current.Executable, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(StoredPrefs(Doc("rprefs")).Preferences.at("shell"), "cmd");
  const auto stored = StoredKinds(Doc("rkinds"));
  ASSERT_FALSE(stored.empty());
  // The start had put "gitbash" into these configurations. Detected values win in
  // MergeEnvironment, so the new choice overwrites it in the saved kinds too.
  for (const auto& k : stored) EXPECT_EQ(k.EnvironmentContext.at("shell"), "cmd") << k.Kind;
}

TEST(ShellAdoptionTest, DecidesFromThePresenceFlagAndTheChosenShell) {
  struct Case {
    std::map<std::string, std::string> before;
    bool present;
    ShellAdoption want;
    std::map<std::string, std::string> after;
  };
  // A missing "shell" and an empty one both count as not chosen. Row four is the subtle one: with
  // the flag already 1 and no shell chosen nothing is adopted, because adoption needs a new
  // appearance. In the last row absence over an empty table writes no "0", so nothing has to be
  // saved.
  const std::vector<Case> cases{
      {{}, true, {true, true}, {{"shell", "gitbash"}, {"shell_gitbash_present", "1"}}},
      {{{"shell", ""}}, true, {true, true}, {{"shell", "gitbash"}, {"shell_gitbash_present", "1"}}},
      {{{"shell", "cmd"}}, true, {true, false}, {{"shell", "cmd"}, {"shell_gitbash_present", "1"}}},
      {{{"shell_gitbash_present", "1"}}, true, {false, false}, {{"shell_gitbash_present", "1"}}},
      {{{"shell_gitbash_present", "1"}}, false, {true, false}, {{"shell_gitbash_present", "0"}}},
      {{}, false, {false, false}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The function changes the table in place, so it gets a copy and the row stays as written.
    std::map<std::string, std::string> prefs = cases[i].before;
    const ShellAdoption got = ReconcileShellAdoption(prefs, cases[i].present);
    EXPECT_EQ(got.changed, cases[i].want.changed) << i;
    EXPECT_EQ(got.adopted, cases[i].want.adopted) << i;
    EXPECT_EQ(prefs, cases[i].after) << i;
  }
}

}  // namespace
}  // namespace quillnest::workspace
