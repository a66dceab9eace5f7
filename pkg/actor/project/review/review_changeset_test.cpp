// Review changesets through the project actor's registered calls, against a
// real repository with a linked worktree bound to a worker agent: who may
// read, the freeze, finalize and clear lifecycle with generations held at
// the slots, what a changeset collects, file pages, the stored card text,
// and the test command's limits.
#include "pkg/actor/project/review/review_changeset.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/actor/project/testing/file_calls_fixture.h"
#include "pkg/git/gitcmd.h"
#include "pkg/actor/project/workflowgraph/card_editors.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::project::filetest {
namespace {

using domain::ProjectReviewChangesetReq;
using domain::ProjectReviewChangesetSummaryResp;
using domain::ProjectReviewFileContentReq;
using domain::ProjectReviewFileContentResp;
using Headers = std::vector<wendrel::message::Headers>;

constexpr std::string_view kWorker = kBound;  // works in worktree w1
constexpr std::string_view kParent = kStale;  // the worker's parent agent
constexpr std::string_view kTask = "task-1";

// Sent with an empty caller, these headers alone carry the identity that the read calls are judged
// by.
const Headers kDeveloper{{{"wendrel.caller_role", "developer"}, {"wendrel.caller_subject", "u"}}};

// The fixture for the tests that need a repository: one commit on main, a linked worktree on
// branch wt, and an in-progress task card for the worker. Its helpers send requests through the
// project's calls, except Stored and CardText, which read the card store directly and so show what
// was really saved.
class ReviewTest : public FileCallsTest {
 protected:
  // The order counts: the git environment comes first so that the machine's own configuration
  // stays out, then the repository and its worktree, then the base SetUp. The parent link and the
  // card come last because they go through Project().
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(App());
    // The branch is named here rather than left to git's default, as a test later resolves "main"
    // to check the baseline.
    Git(App(), {"init", "-q", "-b", "main"});
    // With HOME pointed at the test directory there is no global identity, and git refuses to
    // commit without one. The linked worktree shares this configuration, so commits made there
    // also carry the author "Test".
    Git(App(), {"config", "user.name", "Test"});
    Git(App(), {"config", "user.email", "test@example.invalid"});
    WriteFile(App() + "/a.txt", "a\n");
    WriteFile(App() + "/old.txt", "one\ntwo\nthree\n");
    WriteFile(App() + "/both.txt", "x\n");
    Git(App(), {"add", "-A"});
    Git(App(), {"commit", "-q", "-m", "first"});
    // Branch wt starts at main's only commit, so whatever is committed in the worktree later is
    // exactly the distance from the baseline.
    Git(App(), {"worktree", "add", "-q", "-b", "wt", Worktree()});
    FileCallsTest::SetUp();
    Project()->Worktrees().SetParent(kWorker, kParent);
    // The card starts without a data block, so a freeze has to add the block as well as the key.
    SaveCard(kTask, "---\ntype: task\nstatus: in_progress\n---\n\nDo it.\n");
  }
  // Returns stdout and stderr together, so a failure shows git's own message. The closing newline
  // stays on, which is why comparisons with a hash append "\n" to the other side.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    auto cmd = git::GitCmd(wendrel::concurrency::Background(), dir, args);
    git::RunOutput r = git::RunCommand(*cmd, git::Capture::kCombined);
    EXPECT_TRUE(r.status.has_value()) << "git " << args[0] << ": " << r.out;
    return r.out;
  }
  // The ASSERT leaves only this helper: a failed save marks the test as failed, but its body goes
  // on.
  void SaveCard(std::string_view id, std::string_view text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(Project()->CardStore()->Save(c));
  }
  // The card's raw text, or an empty string when the store has no such card.
  std::string CardText(std::string_view id) {
    auto c = Project()->CardStore()->Get(id);
    return c ? c->Raw : std::string();
  }
  // Every kind of change in the worktree.
  void MakeChanges() {
    const std::string w = Worktree();
    // Renamed without an edit, so git can pair the two names and the changeset lists new.txt with
    // old.txt as its old path.
    Git(w, {"mv", "old.txt", "new.txt"});
    WriteFile(w + "/both.txt", "x\ny\n");
    WriteFile(w + "/app.min.js", "m\n");
    // Staged before the files below exist; otherwise they would be committed and no longer count
    // as untracked.
    Git(w, {"add", "-A"});
    // The three dashes in the message would close the card's front matter if they were stored as
    // they are.
    Git(w, {"commit", "-q", "-m", "work --- done"});
    WriteFile(w + "/both.txt", "x\ny\nz\n");  // committed and edited again
    // Edited but never committed: the file is listed as modified, yet adds nothing to the line
    // counts, which come from committed diffs.
    WriteFile(w + "/a.txt", "it's\n");
    std::string lines;
    // 25 lines, five more than a preview shows. The size is 9 lines of 3 bytes plus 16 of 4, so 27
    // + 64 = 91.
    for (int i = 1; i <= 25; ++i) lines += fmt::format("l{}\n", i);
    WriteFile(w + "/notes.txt", lines);
    // A single line of 600000 bytes, listed as no text and without a preview, while its page still
    // gives the first kReviewTextCap bytes.
    WriteFile(w + "/big.txt", std::string(600000, 'x'));
    fs::create_directories(w + "/newdir");
    // A file in an untracked directory is expected neither in the untracked list nor as a page.
    WriteFile(w + "/newdir/inner.txt", "i\n");
    // The listed size is that of the link itself, the 11 characters of its target path, not that
    // of the file it points to.
    fs::create_symlink("/etc/passwd", w + "/link");
  }
  zb::Result<zs::Any> As(std::string_view caller, std::string_view call, const zs::Any& payload,
                         const Headers& headers = {}) {
    return Invoke(caller, call, payload, headers);
  }
  // A reply may arrive as JSON bytes or as a native value. The native one is marshalled first, so
  // both are checked through the same JSON decoding. A failed call is recorded as a test failure
  // and yields a default Resp.
  template <class Resp>
  Resp Decode(const zb::Result<zs::Any>& v) {
    Resp out{};
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    if (!v) return out;
    std::string json = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out;
  }
  // Turns a result into one comparable string: "ok" for success, else the error without the
  // handler prefix, so that expected texts start at the call's name. End of stream counts as
  // success.
  static std::string ErrText(const zb::Result<zs::Any>& v) {
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  // Names no task card, so it can only return a finished changeset if an earlier request tied the
  // worker to one; WithoutTaskCardEverySummaryIsPreparing shows the other case.
  ProjectReviewChangesetSummaryResp Summary(bool force = false) {
    ProjectReviewChangesetReq req{.AgentActorID = std::string(kWorker), .ForceRefresh = force};
    return Decode<ProjectReviewChangesetSummaryResp>(As("", kCallReviewChangeset, req, kDeveloper));
  }
  // Polls until the status leaves "preparing". "failed" ends the wait too, so callers check the
  // status themselves; after a timeout the last answer is returned and the test is marked failed.
  ProjectReviewChangesetSummaryResp AwaitDone() {
    ProjectReviewChangesetSummaryResp s;
    EXPECT_TRUE(wt::Eventually([&] {
      s = Summary();
      return s.Status != "preparing";
    }));
    return s;
  }
  // Fills in the worker and the task card where a case leaves them empty. A request that is meant
  // to lack them has to go through As.
  std::string Freeze(ProjectReviewChangesetReq req = {}) {
    if (req.AgentActorID.empty()) req.AgentActorID = std::string(kWorker);
    if (req.TaskCardID.empty()) req.TaskCardID = std::string(kTask);
    return ErrText(As("", kCallReviewChangesetFreeze, req));
  }
  // Gives nullopt both for a missing card and for a card without a readable changeset, so a test
  // that must tell a cleared key from a broken one looks at CardText as well.
  std::optional<ReviewChangesetCardData> Stored() {
    auto c = Project()->CardStore()->Get(kTask);
    if (!c) return std::nullopt;
    return ReadReviewChangesetCardData(*c);
  }
  // Offset is the number of the first line, counted from 1; zero starts at the top. A zero limit
  // stands for the default page size.
  zb::Result<zs::Any> Page(std::string path, std::int32_t offset = 0, std::int32_t limit = 0) {
    return As("", kCallReviewFileContent,
              ProjectReviewFileContentReq{
                  .AgentActorID = std::string(kWorker), .FilePath = std::move(path), .Offset = offset, .Limit = limit},
              kDeveloper);
  }
  // Holds every generation slot while alive.
  struct Gate {
    // With every slot taken, a generation started afterwards stays waiting, which lets a test look
    // at the "preparing" state without racing the worker.
    Gate() {
      for (int i = 0; i < kReviewGenerationSlots; ++i) ReviewGenerationSlots().Acquire();
    }
    // Releasing in the destructor also covers a failed ASSERT that leaves the test early; slots
    // kept would block the generations of later tests in the same process.
    ~Gate() { Open(); }
    void Open() {
      // Counting held down to zero makes a second Open, such as the destructor's after an explicit
      // one, release nothing more.
      for (; held > 0; --held) ReviewGenerationSlots().Release();
    }
    // Every generation started so far has delivered its result.
    static void Drain() {
      // Call this only once no Gate is alive: a generation waiting for a slot stays pending, and
      // the wait would run into its timeout.
      EXPECT_TRUE(wt::Eventually([] { return ReviewGenerationSlots().Pending() == 0; }));
    }
    int held = kReviewGenerationSlots;
  };
};

// Runs one table of callers, claimed agents and headers against the same frozen changeset. The
// claim in CallerAgentID has to agree with who really calls, and the full error text is compared
// so that each refusal is known to come from the intended check.
TEST_F(ReviewTest, WhoMayRead) {
  ASSERT_EQ(Freeze(), "ok");
  Gate::Drain();
  auto req = [](std::string agent, std::string caller_agent) {
    return ProjectReviewChangesetReq{.AgentActorID = std::move(agent), .CallerAgentID = std::move(caller_agent)};
  };
  const std::string worker(kWorker), parent(kParent);
  const Headers admin{{{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "u"}}};
  // An agent role without a calling agent. If the request names the parent it is refused as not
  // being the parent, and if it names nobody, as an untrusted identity.
  const Headers agent{{{"wendrel.caller_role", "agent"}, {"wendrel.caller_subject", "u"}}};
  const std::string not_parent =
      "project.review.changeset: only the direct parent agent may read this child's changeset";
  struct Case {
    std::string_view caller;
    ProjectReviewChangesetReq req;
    Headers headers;
    std::string want;
  } cases[] = {
      {"", req(worker, ""), kDeveloper, "ok"},
      {"", req(worker, ""), admin, "ok"},
      {kParent, req(worker, parent), {}, "ok"},
      // The worker is no parent of itself.
      {kWorker, req(worker, worker), {}, not_parent},
      // Naming the parent counts only for the parent itself.
      {kWorker, req(worker, parent), {}, not_parent},
      {"", req(worker, parent), agent, not_parent},
      {"", req(worker, ""), agent,
       "project.review.changeset: caller identity is not trusted (role=\"agent\") and no CallerAgentId was injected"},
      {"", req("worker-1", ""), kDeveloper,
       "project.review.changeset: AgentActorId must be the child's canonical hex actor id (the \"actor:\" value from "
       "the workflow notification or workspace.list_agents), got \"worker-1\" \u2014 display names are accepted by "
       "workspace.agent_review/agent_terminate but not here"},
      {"", req("", ""), kDeveloper, "project.review.changeset: AgentActorID is required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(As(c.caller, kCallReviewChangeset, c.req, c.headers)), c.want)
        << c.caller << " " << c.req.CallerAgentID;
  }
}

TEST_F(ReviewTest, ChangesetCollectsEveryKindOfChange) {
  MakeChanges();
  ASSERT_EQ(Freeze(), "ok");
  // Read before the generation is drained: the freeze has written the card by the time it returns,
  // and the finished summary must keep that time as GeneratedAt.
  const std::string frozen_at = Stored()->FrozenAt;
  Gate::Drain();
  ProjectReviewChangesetSummaryResp s = AwaitDone();
  ASSERT_EQ(s.Status, "ready") << s.ErrorMsg;
  EXPECT_EQ(s.GeneratedAt, frozen_at);
  // The stored form has no field for the worktree's id, so a summary rebuilt from the card leaves
  // it empty.
  EXPECT_EQ(s.WorktreeID, "");
  EXPECT_EQ(s.Baseline + "\n", Git(App(), {"rev-parse", "main"}));
  EXPECT_EQ(s.Head + "\n", Git(Worktree(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(s.Branch, "wt");
  EXPECT_TRUE(s.IsDirty);
  ASSERT_EQ(s.Commits.size(), 1u);
  EXPECT_EQ(s.Commits[0].Message, "work --- done");
  EXPECT_EQ(s.Commits[0].Author, "Test");
  EXPECT_EQ(s.Commits[0].Short, s.Commits[0].Hash.substr(0, 7));

  std::vector<std::string> files;
  // Joins each file's fields into one string so that a mismatch prints the whole list; the double
  // space in the expected texts is an empty old path.
  for (const auto& f : s.Files) files.push_back(fmt::format("{} {} {} {}", f.Path, f.Status, f.OldPath, f.IsGenerated));
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt modified  false", "app.min.js added  true",
                                             "both.txt modified  false", "new.txt renamed old.txt false"}));
  // Both diffs have five header lines: diff, index, the two file names and the hunk. The committed
  // one adds " x" and "+y", making 7; the uncommitted one adds " x", " y" and "+z", making 8.
  const auto& both = s.Files[2];
  // The committed diff (7 lines) and the uncommitted one (8 lines) both count.
  EXPECT_EQ(both.DiffLines, 15);
  // Added lines of the committed diffs only: app.min.js, both.txt's "y", and
  // new.txt's three (its diff, limited to its path, shows it as new).
  EXPECT_EQ(s.Stats.AddedLines, 5);
  // The line replaced in a.txt is uncommitted, and the diff limited to new.txt does not show
  // old.txt's removal, so no deletion is counted.
  EXPECT_EQ(s.Stats.DeletedLines, 0);
  // Counts paths, not diffs: both.txt is committed and edited again but stands for one.
  EXPECT_EQ(s.Stats.TrackedChanged, 4);

  std::vector<std::string> untracked;
  for (const auto& f : s.UntrackedFiles) untracked.push_back(fmt::format("{} {} {}", f.Path, f.Size, f.IsText));
  EXPECT_EQ(untracked, (std::vector<std::string>{"big.txt 600000 false", "link 11 false", "notes.txt 91 true"}));
  EXPECT_EQ(s.UntrackedFiles[0].Preview, "");
  EXPECT_EQ(s.UntrackedFiles[1].Preview, "");
  std::string want_preview;
  for (int i = 1; i <= 20; ++i) want_preview += fmt::format("l{}\n", i);
  // The first 20 of the 25 lines, then the mark that more follows.
  EXPECT_EQ(s.UntrackedFiles[2].Preview, want_preview + "...");
  EXPECT_EQ(s.Stats.Untracked, 3);
  EXPECT_TRUE(s.TestResult.Skipped);

  // Pages: the cached texts.
  auto both_page = Decode<ProjectReviewFileContentResp>(Page("both.txt"));
  EXPECT_EQ(both_page.TotalLines, 16);  // both diffs and the line between them
  EXPECT_NE(both_page.Content.find("+z"), std::string::npos);
  auto notes = Decode<ProjectReviewFileContentResp>(Page("notes.txt", 0, 0));
  EXPECT_EQ(notes.StartLine, 1);
  EXPECT_EQ(notes.NumLines, 25);
  EXPECT_EQ(notes.Status, "untracked");
  EXPECT_FALSE(notes.Truncated);
  auto mid = Decode<ProjectReviewFileContentResp>(Page("notes.txt", 24, 1));
  EXPECT_EQ(mid.Content, "l24");
  EXPECT_TRUE(mid.Truncated);
  // Starting past the end is no error: the page is empty, repeats the requested start and has
  // nothing left to truncate.
  auto past = Decode<ProjectReviewFileContentResp>(Page("notes.txt", 40, 0));
  EXPECT_EQ(past.Content, "");
  EXPECT_EQ(past.NumLines, 0);
  EXPECT_EQ(past.StartLine, 40);
  EXPECT_FALSE(past.Truncated);
  auto big = Decode<ProjectReviewFileContentResp>(Page("big.txt"));
  EXPECT_EQ(big.Content.size(), kReviewTextCap);
  EXPECT_EQ(ErrText(Page("nope.txt")), "project.review.file_content: file \"nope.txt\" not found in changeset");
  EXPECT_EQ(ErrText(Page("newdir/inner.txt")),
            "project.review.file_content: file \"newdir/inner.txt\" not found in changeset");
  // A link is never followed out of the worktree.
  EXPECT_EQ(ErrText(Page("link")).rfind("project.review.file_content: read untracked file \"link\": ", 0), 0u)
      << ErrText(Page("link"));

  // After a restart a tracked file's page is the diff between the stored commits.
  Boot();
  // The cached texts are gone, so only the 7 lines of the committed diff come back; the
  // uncommitted "+z" is in neither commit.
  auto derived = Decode<ProjectReviewFileContentResp>(Page("both.txt"));
  EXPECT_EQ(derived.TotalLines, 7);
  EXPECT_EQ(derived.Content.find("+z"), std::string::npos);
  // The stored summary answers even after the worktree moved on.
  WriteFile(Worktree() + "/later.txt", "l\n");
  // Still three: later.txt is missing because the answer comes from the card and not from a new
  // look at the worktree.
  EXPECT_EQ(Summary().UntrackedFiles.size(), 3u);
  // A forced refresh answers "preparing" at once instead of handing out the old result; later.txt
  // then makes the fourth file.
  EXPECT_EQ(Summary(true).Status, "preparing");
  Gate::Drain();
  EXPECT_EQ(AwaitDone().UntrackedFiles.size(), 4u);
}

// Uses the gate to stack up generations that have not run yet, then lets them finish and checks
// which result the card keeps.
TEST_F(ReviewTest, GenerationsHeldAtTheSlots) {
  {
    Gate gate;
    ASSERT_EQ(Freeze(), "ok");
    // Started while generation 1 still waits for a slot, so two are under way and the card already
    // carries number 2.
    ASSERT_EQ(Freeze({.ForceRefresh = true}), "ok");
    EXPECT_EQ(Stored()->Status, "preparing");
    EXPECT_EQ(Stored()->Generation, 2);
    EXPECT_EQ(Page("a.txt").error().Text().find("changeset is preparing, not ready") != std::string::npos, true);
  }
  Gate::Drain();
  ASSERT_EQ(Stored()->Status, "ready");
  // Only the second generation's result was stored.
  EXPECT_EQ(Stored()->Generation, 2);
  // A ready changeset is kept by a freeze without ForceRefresh.
  ASSERT_EQ(Freeze(), "ok");
  EXPECT_EQ(Stored()->Generation, 2);

  // A clear voids the running generation and leaves no changeset.
  {
    Gate gate;
    // The changeset is ready by now, so without ForceRefresh nothing would be started and the
    // clear would have no running generation to void.
    ASSERT_EQ(Freeze({.ForceRefresh = true}), "ok");
    ASSERT_EQ(
        ErrText(As("", kCallReviewChangesetClear,
                   ProjectReviewChangesetReq{.AgentActorID = std::string(kWorker), .TaskCardID = std::string(kTask)})),
        "ok");
  }
  Gate::Drain();
  EXPECT_FALSE(Stored().has_value());
  // Stored is also empty for a value that does not decode, so the raw text has to show that the
  // key itself is gone.
  EXPECT_EQ(CardText(kTask).find("reviewChangeset"), std::string::npos);
}

TEST_F(ReviewTest, WithoutTaskCardEverySummaryIsPreparing) {
  const ProjectReviewChangesetReq req{.AgentActorID = std::string(kWorker)};
  // The second round asks after the first generation has finished: without a card to keep it, its
  // result is not found again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Decode<ProjectReviewChangesetSummaryResp>(As("", kCallReviewChangeset, req, kDeveloper)).Status,
              "preparing");
    Gate::Drain();
  }
}

TEST_F(ReviewTest, AFailedGenerationReadsFailed) {
  // In a linked worktree .git is a plain file pointing to the repository; without it git cannot
  // work there. The freeze is still accepted, and the failure shows only in the status.
  fs::remove(Worktree() + "/.git");
  ASSERT_EQ(Freeze(), "ok");
  Gate::Drain();
  ProjectReviewChangesetSummaryResp s = Summary();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_FALSE(s.ErrorMsg.empty());
}

TEST_F(ReviewTest, StoredTextKeepsTheFrontMatterIntact) {
  MakeChanges();
  // Replaces the fixture's card by one with an entry already in its data block and dashes in its
  // body, both of which must survive the freeze.
  SaveCard(kTask, "---\ntype: task\ndata:\n  other: 'x'\n---\n\nBody --- here\n");
  ASSERT_EQ(Freeze(), "ok");
  Gate::Drain();
  const std::string text = CardText(kTask);
  // The search starts at 3 to skip the opening fence. The next run of three dashes must be the
  // closing fence; a dash run stored unescaped in the JSON would be found first and the remainder
  // would not match.
  const std::size_t close = text.find("---", 3);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(text.substr(close), "---\n\nBody --- here\n");
  // The key joins the block after the existing entry, at the same indentation and in single
  // quotes.
  EXPECT_NE(text.find("  other: 'x'\n  reviewChangeset: '{"), std::string::npos) << text;
  std::optional<ReviewChangesetCardData> d = Stored();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Commits.size(), 1u);
  EXPECT_EQ(d->Commits[0].Message, "work --- done");
}

TEST_F(ReviewTest, OnlyDevelopersRunTheTestCommand) {
  // ForceRefresh makes both calls below generate anew; otherwise the developer's call could be
  // answered from the changeset the parent's call had stored.
  ProjectReviewChangesetReq req{.AgentActorID = std::string(kWorker),
                                .ForceRefresh = true,
                                .CallerAgentID = std::string(kParent),
                                .TestCommand = "echo \"it's\"; exit 3",
                                .TaskCardID = std::string(kTask)};
  // The parent's request succeeds, but its command is not run: the result reads as skipped.
  ASSERT_EQ(ErrText(As(kParent, kCallReviewChangeset, req)), "ok");
  Gate::Drain();
  EXPECT_TRUE(Summary().TestResult.Skipped);
  req.CallerAgentID.clear();
  ASSERT_EQ(ErrText(As("", kCallReviewChangeset, req, kDeveloper)), "ok");
  Gate::Drain();
  domain::ProjectReviewTestResult t = Summary().TestResult;
  EXPECT_FALSE(t.Skipped);
  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.ExitCode, 3);
  // A non-zero exit is a test result, not a failure to run, so only Success and ExitCode report
  // it.
  EXPECT_EQ(t.ErrorMsg, "");
  // Single quotes inside the stored text read back unchanged.
  EXPECT_EQ(t.Output, "it's\n");
  EXPECT_EQ(t.Command, "echo \"it's\"; exit 3");
}

TEST_F(ReviewTest, AFileOf2GiBReportsTheLargestSize) {
  { std::ofstream(Worktree() + "/huge.bin"); }
  // 3 GiB is 3221225472 bytes, above the 2147483647 a 32-bit size can hold. The size is capped
  // there; a plain narrowing would give a negative number.
  fs::resize_file(Worktree() + "/huge.bin", std::uintmax_t{3} << 30);  // sparse
  ASSERT_EQ(Freeze(), "ok");
  Gate::Drain();
  ProjectReviewChangesetSummaryResp s = Summary();
  ASSERT_EQ(s.UntrackedFiles.size(), 1u);
  EXPECT_EQ(s.UntrackedFiles[0].Size, 2147483647);
  EXPECT_FALSE(s.UntrackedFiles[0].IsText);
}

TEST(ReviewHelpers, TestLimits) {
  using std::chrono::seconds;
  // Zero and negative values take the 60-second default, 1000 ms is used as given, and 300001 ms
  // is cut to the 300-second maximum.
  const std::pair<std::int32_t, wendrel::concurrency::Duration> cases[] = {
      {0, seconds(60)}, {-5, seconds(60)}, {1000, seconds(1)}, {300001, seconds(300)}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(ReviewTestLimit(ms), want) << ms;
}

// The key is the block's own only at the indentation the block is read at:
// one nested deeper belongs to another entry, and one in a block indented
// by four is replaced there.
TEST(ReviewHelpers, KeyIndentedOtherwiseIsNotTheKey) {
  // The entry "other" sets the block's indentation at two, so the key at four is left alone with
  // its old value and a new line is added at the block's end.
  const std::string nested = "---\ndata:\n  other:\n    reviewChangeset: 'old'\n---\n";
  EXPECT_EQ(workflowgraph::SetCardDataFieldInRaw(nested, kReviewChangesetKey, "{}"),
            "---\ndata:\n  other:\n    reviewChangeset: 'old'\n  reviewChangeset: '{}'\n---\n");
  const std::string deep = "---\ndata:\n    reviewChangeset: 'old'\n---\n";
  EXPECT_EQ(workflowgraph::SetCardDataFieldInRaw(deep, kReviewChangesetKey, "{}"),
            "---\ndata:\n    reviewChangeset: '{}'\n---\n");
}

TEST(ReviewHelpers, PagesPreviewsAndMarkers) {
  struct Page {
    std::string text;
    std::int32_t offset, limit;
    std::string content;
    std::int32_t start, num, total;
    bool truncated;
  } pages[] = {
      {"a\nb\nc\n", 0, 0, "a\nb\nc", 1, 3, 3, false},
      {"a\nb\nc", 2, 1, "b", 2, 1, 3, true},
      {"a\nb\n", 9, 0, "", 9, 0, 2, false},
      {"", 0, 0, "", 1, 0, 0, false},
  };
  // A closing newline starts no further line: "a\nb\nc\n" has three. Start 2 with limit 1 gives
  // "b" and is truncated as "c" remains, and an empty text still reports start 1.
  for (const Page& p : pages) {
    domain::ProjectReviewFileContentResp r = PageReviewText(p.text, p.offset, p.limit);
    EXPECT_EQ(r.Content, p.content) << p.text;
    EXPECT_EQ(r.StartLine, p.start);
    EXPECT_EQ(r.NumLines, p.num);
    EXPECT_EQ(r.TotalLines, p.total);
    EXPECT_EQ(r.Truncated, p.truncated);
  }
  std::string many;
  for (int i = 0; i < 250; ++i) many += "x\n";
  // Without a limit a page holds 200 lines, here out of 250.
  EXPECT_EQ(PageReviewText(many, 0, 0).NumLines, 200);
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += fmt::format("{}\n", i);
  // Unlike in paging, the closing newline matters here: exactly 20 lines that end in one still get
  // the mark.
  EXPECT_EQ(ReviewPreview(twenty), twenty.substr(0, twenty.size() - 1) + "\n...");
  EXPECT_EQ(ReviewPreview("a\nb"), "a\nb");
  // The match ignores case and needs the whole ending: "x_gen.ts" counts as generated, "gen.go"
  // does not.
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{
           {"web/app.min.js", true}, {"API.PB.GO", true}, {"gen.go", false}, {"x_gen.ts", true}, {"a.go", false}}) {
    EXPECT_EQ(IsGeneratedFile(path), want) << path;
  }
  // A line that opens with the sign doubled is not counted, which keeps out the "+++" file header
  // and also "++plus"; only "+new" is left.
  EXPECT_EQ(CountDiffLines("--- a/x\n+++ b/x\n-old\n+new\n++plus\n--minus\n", '+'), 1);
  EXPECT_EQ(CountDiffLines("--- a/x\n+++ b/x\n-old\n+new\n", '-'), 1);
  EXPECT_EQ(TailLines("1\n2\n3", 2), "2\n3");
}

TEST(ReviewHelpers, StoredJSONHasNoDashRuns) {
  ReviewChangesetCardData d;
  d.Status = "ready";
  // Runs of five, two and three dashes: the first and last must be escaped, while the run of two
  // stays readable.
  d.TestResult.Output = "----- it's done -- ok ---";
  zb::Result<std::string> json = EncodeReviewCardData(d);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("---"), std::string::npos);
  EXPECT_NE(json->find("-- ok"), std::string::npos);
  EXPECT_NE(json->find("\"files\":null"), std::string::npos) << *json;
  // Decoding must undo the escapes, so the output comes back with its dashes and its quote.
  ReviewChangesetCardData back;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*json, back));
  EXPECT_EQ(back.TestResult.Output, d.TestResult.Output);
}

// Runs real shell commands under a one-second limit and checks how each ending is reported: an
// exit code, a timeout, a child left behind, long output and no command at all.
TEST(ReviewHelpers, TestCommandOutcomes) {
  wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock();
  const std::string dir = std::filesystem::temp_directory_path();
  const auto limit = std::chrono::milliseconds(1000);
  auto exit3 = RunReviewTestCommand(nullptr, dir, "echo out; exit 3", limit, clock);
  EXPECT_FALSE(exit3.Success);
  EXPECT_EQ(exit3.ExitCode, 3);
  EXPECT_EQ(exit3.ErrorMsg, "");
  EXPECT_EQ(exit3.Output, "out\n");
  auto slow = RunReviewTestCommand(nullptr, dir, "sleep 30", limit, clock);
  EXPECT_FALSE(slow.Success);
  EXPECT_EQ(slow.ErrorMsg, "test timed out after 1s");
  // A child left in the background holding the pipes does not keep the run.
  auto bg = RunReviewTestCommand(nullptr, dir, "sleep 30 & echo started", limit, clock);
  // The shell itself exits at once with 0, so the run succeeds although the sleep outlasts the
  // limit.
  EXPECT_TRUE(bg.Success);
  EXPECT_EQ(bg.Output, "started\n");
  auto tail = RunReviewTestCommand(nullptr, dir, "seq 1 150 >&2", limit, clock);
  // Output on stderr is kept too, but only its tail: of 150 numbers the first 51 are dropped and
  // 52 to 150 remain.
  EXPECT_EQ(tail.Output.substr(0, 3), "52\n");
  auto skipped = RunReviewTestCommand(nullptr, dir, "", limit, clock);
  EXPECT_TRUE(skipped.Skipped);
  // 62345 ms is one minute and 2.345 seconds.
  EXPECT_EQ(ReviewDuration(std::chrono::milliseconds(62345)), "1m2.345s");
}

}  // namespace
}  // namespace quillnest::project::filetest
