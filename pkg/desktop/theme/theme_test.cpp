// The start-up theme against a booted container whose root stands in for
// the workspace and answers its account preferences.
#include "pkg/desktop/theme/theme.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/domain.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::desktop::theme {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;

// The cases separate two kinds of bad member: "hue":"210" has the wrong type and costs the dark
// mode too, while a hue of -0.6 rounds to -1, is out of range and costs only itself.
TEST(ParseThemePreference, KeepsValidPreferencesAndFallsBackOnAnythingElse) {
  struct Case {
    std::string text, mode, json;
  } cases[] = {
      {R"({"mode":"dark","hue":210.4})", "dark", R"({"mode":"dark","hue":210})"},
      {R"({"mode":"light","hue":360.4})", "light", R"({"mode":"light","hue":360})"},
      {R"({"mode":"light","hue":360.5})", "light", R"({"mode":"light"})"},
      {R"({"mode":"dark","hue":-0.6})", "dark", R"({"mode":"dark"})"},
      {R"({"mode":"dark","hue":-0.4})", "dark", R"({"mode":"dark","hue":0})"},
      {R"({"mode":"dark","fontSize":15,"accent":"x"})", "dark", R"({"mode":"dark","fontSize":15})"},
      {R"({"mode":"Dark"})", "light", R"({"mode":"light"})"},
      {R"({"mode":"dark","fontSize":"15"})", "light", R"({"mode":"light"})"},
      {R"({"mode":"dark","hue":"210"})", "light", R"({"mode":"light"})"},
      {R"({"hue":10})", "light", R"({"mode":"light"})"},
      {R"(["dark"])", "light", R"({"mode":"light"})"},
      {"", "light", R"({"mode":"light"})"},
      {"{", "light", R"({"mode":"light"})"},
  };
  for (const Case& c : cases) {
    // The record is compared as text, so the order of its members, with mode first, is part of
    // what is checked.
    EXPECT_EQ(ParseThemePreference(c.text), (Theme{c.mode, c.json})) << c.text;
  }
}

TEST(ThemeScript, SetsTheGlobalAndTheDocumentsAttribute) {
  EXPECT_EQ(ThemeScript(Theme{"dark", R"({"mode":"dark","hue":210})"}),
            "window.__QUILLNEST_THEME__={\"mode\":\"dark\",\"hue\":210};"
            "document.documentElement.setAttribute(\"data-theme\",\"dark\");\n");
  EXPECT_EQ(BackgroundLevel("dark"), 30);
  EXPECT_EQ(BackgroundLevel("light"), 247);
}

// The warnings InitialTheme wrote, each with its failure's text.
class Warnings {
 public:
  // Copies both views, which need not outlive the call. The two lists grow under one lock, so the
  // same index in Lines and Errors belongs to the same warning.
  void Warn(std::string_view message, std::string_view error) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(message);
    errors_.emplace_back(error);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;   // guarded by mu_
  std::vector<std::string> errors_;  // guarded by mu_
};

// What the workspace's handler saw. The fixture and the handler share it, and the handler runs in
// the container while the test reads.
struct Asked {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string role;  // guarded by mu
};

class InitialThemeTest : public ::testing::Test {
 protected:
  // Boots a container; with `snapshot`, its root is the workspace and
  // answers that account preferences snapshot.
  void Boot(std::optional<std::string> snapshot) {
    // The lambdas capture the shared pointer and not the fixture, so the handler's record lives as
    // long as the container can call it.
    auto root = wendrel::app::WithRootActor([snapshot, asked = asked_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      // Without a snapshot the root still starts but registers no service, which gives a ready
      // container where the lookup finds nothing.
      if (!snapshot) return r;
      r->on_start = [snapshot, asked](const wa::ContextPtr& ctx) -> zb::Status {
        // The call is registered before the domain is exposed, so the service has its handler by
        // the time it can be looked up.
        auto st = ctx->Register(kCallPreferencesGet, [snapshot, asked](const wa::ContextPtr& call) {
          ++asked->calls;
          std::lock_guard lk(asked->mu);
          asked->role = call->Identity().Role.Text();
          // Bytes take InitialTheme through the branch that parses the payload as it stands.
          return zs::Bytes(*snapshot);
        });
        if (!st) return st;
        return ctx->RegisterDomain(kWorkspaceService).Expose();
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
  }
  Theme Initial(const std::string& cache_path) {
    InitialThemeOptions options;
    options.cache_path = cache_path;
    // A test that never called Boot passes a null app.
    options.app = booted_ ? booted_->app : nullptr;
    options.warn = [w = warnings_](std::string_view m, std::string_view e) { w->Warn(m, e); };
    return InitialTheme(wendrel::concurrency::Background(), options);
  }

  TempDir dir_;
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
  std::shared_ptr<Warnings> warnings_ = std::make_shared<Warnings>();
  // Declared last so that it is destroyed first: the container stops while the folder and the
  // records are still there.
  std::unique_ptr<wt::Booted> booted_;
};

TEST_F(InitialThemeTest, ACacheFileIsUsedAndTheWorkspaceIsNeverAsked) {
  // The stored theme has no hue, so the hue expected below can only have come from the cache file.
  Boot(R"({"AccountId":"root","Version":1,"Preferences":{"theme.ai-shell.v1":"{\"mode\":\"dark\"}"}})");
  const std::string cache = dir_ / "boot-theme.json";
  // The temporary stream closes at the end of the statement, so the content is on file before
  // Initial reads it.
  std::ofstream(cache) << R"({"mode":"dark","hue":210.4})";
  EXPECT_EQ(Initial(cache), (Theme{"dark", R"({"mode":"dark","hue":210})"}));
  // A broken cache still decides: the fallback, without asking.
  std::ofstream(cache, std::ios::trunc) << R"({"mode":"Dark"})";
  EXPECT_EQ(Initial(cache), FallbackTheme());
  EXPECT_EQ(asked_->calls.load(), 0);
  EXPECT_TRUE(warnings_->Lines().empty());
}

TEST_F(InitialThemeTest, WithoutACacheThePreferencesAreAskedAsTheSystem) {
  Boot(R"({"AccountId":"root","Version":3,"Preferences":{"theme.ai-shell.v1":"{\"mode\":\"dark\",\"fontSize\":14}"}})");
  // Nothing writes this file, so the cache read gives nullopt and the workspace is asked.
  EXPECT_EQ(Initial(dir_ / "absent.json"), (Theme{"dark", R"({"mode":"dark","fontSize":14})"}));
  EXPECT_EQ(asked_->calls.load(), 1);
  std::lock_guard lk(asked_->mu);
  EXPECT_EQ(asked_->role, "system");
}

TEST_F(InitialThemeTest, PreferencesWithoutAThemeFallBackWithoutAWarning) {
  Boot(R"({"AccountId":"root","Version":1,"Preferences":{}})");
  EXPECT_EQ(Initial(dir_ / "absent.json"), FallbackTheme());
  // The count shows that the fallback came from the answer and not from an earlier exit.
  EXPECT_EQ(asked_->calls.load(), 1);
  EXPECT_TRUE(warnings_->Lines().empty());
}

TEST_F(InitialThemeTest, AMissingWorkspaceFallsBackAndSaysWhy) {
  // The actors do become ready here, so the one warning is about the lookup and not about the
  // wait.
  Boot(std::nullopt);
  EXPECT_EQ(Initial(dir_ / "absent.json"), FallbackTheme());
  EXPECT_EQ(warnings_->Lines(), std::vector<std::string>{std::string(kLogNoWorkspace)});
}

TEST_F(InitialThemeTest, AnUndecodableSnapshotFallsBackAndSaysWhy) {
  // This is valid JSON but an array, so the parser reports no error and InitialTheme has to supply
  // the error text itself.
  Boot(R"(["not","a","snapshot"])");
  EXPECT_EQ(Initial(dir_ / "absent.json"), FallbackTheme());
  EXPECT_EQ(warnings_->Lines(), std::vector<std::string>{std::string(kLogDecodeFailed)});
  EXPECT_NE(warnings_->Errors().at(0), "");
}

TEST_F(InitialThemeTest, WithoutARunningBackEndTheFallbackComesAtOnce) {
  // No Boot: the null app returns the fallback before the wait for the actors and before any
  // warning.
  EXPECT_EQ(Initial(dir_ / "absent.json"), FallbackTheme());
  EXPECT_TRUE(warnings_->Lines().empty());
}

}  // namespace
}  // namespace quillnest::desktop::theme
