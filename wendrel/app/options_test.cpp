/*
 * Builds containers from lists of options and checks the settings, errors and state that result.
 * Most tests go through Build, which turns the App from New into an AppImpl so that internals such
 * as Settings and Schemas can be read; those that expect a refusal call New themselves and look at
 * the error. No test runs the container, so what they observe is the state construction leaves
 * behind.
 */
#include "wendrel/app/options.h"

#include <gtest/gtest.h>

#include "wendrel/app/app.h"
#include "wendrel/app/app_impl.h"

namespace wendrel::app {
namespace {

namespace zb = zarvo::base;

// A failed New is recorded with its error text and gives null. EXPECT is used because ASSERT
// returns without a value and so does not compile in a function that returns one.
std::shared_ptr<AppImpl> Build(std::vector<Option> options) {
  zb::Result<std::shared_ptr<App>> app = New(options);
  EXPECT_TRUE(app) << app.error().Text();
  return app ? std::dynamic_pointer_cast<AppImpl>(*app) : nullptr;
}

TEST(NamespaceTest, RefusesWhatIsNotALowercaseName) {
  // Each name breaks a rule: empty, reserved, an uppercase first letter, a digit first, then two
  // characters outside the allowed set.
  for (const char* ns : {"", "app", "App", "9x", "a-b", "a.b"}) {
    zb::Result<std::shared_ptr<App>> app = New({WithNamespace(ns)});
    ASSERT_FALSE(app) << ns;
    EXPECT_TRUE(app.error().Is(kErrInvalidNamespace)) << ns;
    EXPECT_EQ(app.error().Text(), fmt::format("wendrel/app: invalid namespace: \"{}\"", ns));
  }
  // The shortest valid name, one with a digit and an underscore after the first letter, and a
  // plain word.
  for (const char* ns : {"a", "a_1", "quillnest"}) {
    zb::Result<std::shared_ptr<App>> app = New({WithNamespace(ns)});
    ASSERT_TRUE(app) << ns << ": " << app.error().Text();
    EXPECT_EQ((*app)->Namespace(), ns);
  }
}

TEST(OptionsTest, LaterOptionWins) {
  EXPECT_EQ(Build({WithNamespace("first"), WithNamespace("second")})->Namespace(), "second");
}

TEST(OptionsTest, UnsetAndInvalidSettingsGetDefaults) {
  auto app = Build({WithNamespace("qn"), WithTerminateTimeout(std::chrono::seconds(-1))});
  // No option sets the ring capacity or the delta window, so the record is edited by hand and
  // given to AppImpl::Create directly.
  Config raw = ApplyOptions({WithNamespace("qn")});
  raw.event_ring_capacity = -3;
  raw.projection_delta_window = -1;
  zb::Result<std::shared_ptr<AppImpl>> direct = AppImpl::Create(raw);
  ASSERT_TRUE(direct);
  // The two containers reach the same defaults from different inputs: the ring capacity is 0 in
  // the first and -3 in the second, the terminate time-out -1 s and 0.
  for (const Config* c : {&app->Settings(), &(*direct)->Settings()}) {
    EXPECT_EQ(c->terminate_timeout, kDefaultTerminateTimeout);
    EXPECT_EQ(c->event_ring_capacity, 256);
    EXPECT_EQ(c->projection_delta_window, 64);
    EXPECT_EQ(c->default_invoke_timeout, std::chrono::seconds(30));
    EXPECT_TRUE(c->root_actor && c->default_supervisor && c->clock && c->discovery_provider && c->logger);
  }
  EXPECT_EQ(app->Codec()->Encoding(), message::Encoding::kJSON);
  EXPECT_EQ(app->Type(), "app");
}

// The runtime logger knows which levels the log hook keeps.
TEST(OptionsTest, TheLoggerAsksTheHooksLevelCheck) {
  // The hook does nothing, since the test only asks the logger which levels are enabled.
  const actor::LogHook hook = [](std::string_view, std::string_view, std::string_view, const actor::LogFields&) {};
  auto filtered = Build(
      {WithNamespace("qn"), WithLogHook(hook, [](std::string_view level) { return level != actor::kLevelDebug; })});
  EXPECT_FALSE(filtered->Settings().logger->Enabled(actor::kLevelDebug));
  EXPECT_TRUE(filtered->Settings().logger->Enabled(actor::kLevelInfo));
  auto plain = Build({WithNamespace("qn"), WithLogHook(hook)});
  EXPECT_TRUE(plain->Settings().logger->Enabled(actor::kLevelDebug));
}

TEST(OptionsTest, TheContainerSetsItsRunnersLimits) {
  struct Case {
    std::string name;
    std::vector<Option> options;
    std::size_t warn, cap;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, kDefaultRunnerWarnThreshold, kDefaultRunnerHardCap},
      {"configured", {WithRunnerLimits(50, 100)}, 50, 100},
      {"a zero keeps the default", {WithRunnerLimits(0, 200)}, kDefaultRunnerWarnThreshold, 200},
  };
  for (const Case& tc : cases) {
    // A fresh runner for each case keeps the limits of one case out of the next. Declared before
    // `app`, it is also destroyed after it.
    concurrency::Runner runner;
    std::vector<Option> options = {WithNamespace("qn"), WithRunner(&runner)};
    options.insert(options.end(), tc.options.begin(), tc.options.end());
    auto app = Build(options);
    EXPECT_EQ(app->Settings().runner_warn_threshold, tc.warn) << tc.name;
    // The cap is read from the runner itself, which shows that the limit was applied there and not
    // just stored in the settings.
    EXPECT_EQ(runner.Metrics().hard_cap, tc.cap) << tc.name;
  }
}

TEST(OptionsTest, RootIDFromGeneratorOrAsGiven) {
  // The root is the first ID drawn in a new container, hence sequence 1; the slot is the record's
  // initial 0.
  const id::ActorID drawn = Build({WithNamespace("qn")})->Self()->ID();
  EXPECT_EQ(drawn.Sequence(), 1u);
  EXPECT_EQ(drawn.RuntimeSlot(), 0u);
  const id::ActorID fixed = *id::Parse("0000000000000001000000000000002a");
  EXPECT_EQ(Build({WithNamespace("qn"), WithRootID(fixed)})->Self()->ID(), fixed);
}

TEST(OptionsTest, ManifestIsImportedAndKeptVerbatim) {
  const std::string manifest = R"({"schemas":[{"namespace":"qn","schemaId":300,"name":"Note","visibility":"public",)"
                               R"("object":{"kind":"struct","name":"Note","fields":[]}}],"callables":[]})";
  auto app = Build({WithNamespace("qn"), WithManifestImport(manifest)});
  EXPECT_EQ(app->ManifestJSON(), manifest);
  std::optional<schema::Entry> entry = app->Schemas()->LookupByName("Note");
  ASSERT_TRUE(entry);
  // The ID is the manifest's own schemaId, not a newly assigned one.
  EXPECT_EQ(entry->ID, 300u);

  // A lone brace is incomplete JSON, so the import fails and New returns the parse error.
  zb::Result<std::shared_ptr<App>> bad = New({WithNamespace("qn"), WithManifestImport("{")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("manifest parse: ")) << bad.error().Text();
}

TEST(OptionsTest, NothingKnownBeforeRun) {
  auto app = Build({WithNamespace("qn")});
  EXPECT_EQ(app->ActorType(app->Self()->ID()), "");
  EXPECT_EQ(app->HandlerTableFor(app->Self()), nullptr);
  EXPECT_EQ(app->GatewayServer(), nullptr);
  EXPECT_TRUE(app->GatewayReady().IsNever());
  EXPECT_FALSE(app->Resources()->Frozen());
}

TEST(OptionsTest, ResourcesAreStoredWhenRunStarts) {
  auto app = Build({WithNamespace("qn"), WithResource<int>("answer", 42)});
  // WithResource only queues a step that would store 42, so before a run the lookup under the same
  // name and type finds nothing.
  EXPECT_FALSE(resource::Get(*app->Resources(), resource::Key<int>{"answer"}));
}

}  // namespace
}  // namespace wendrel::app
