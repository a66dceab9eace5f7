/*
 * Checks the notification record and the hotword bindings through the voice actor's calls and
 * compares the answers with the JSON files in the store. Tests about existing data write the file
 * before creating the `Harness`, so the service already meets it when it starts; the others begin
 * with an empty directory and build up state by calls. For files that cannot be read, a shared
 * helper runs the same checks for each kind of damage, with a new harness every time.
 */
#include "pkg/actor/voice/settings.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/voice/testing/harness.h"
#include "pkg/persist/document/testing/unreadable.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::ReadFile;
using testing::TempDir;

// Gives the file behind a store name: "/hotwords/p/global" becomes `voice/<actor
// id>/hotwords/p/global.json` under `dir`. The name is appended directly to the actor id, so it
// has to begin with a slash.
fs::path Doc(const fs::path& dir, const std::string& name) {
  return dir / "voice" / (std::string(testing::kActorID) + name + ".json");
}

TEST(NotifyConfig, DefaultsWithoutADocumentAndNothingWritten) {
  TempDir dir;
  Harness h(dir.path);
  // Reading the configuration needs nothing from the request, so a message with no fields set
  // serves as the payload.
  auto got = h.Call<domain::VoiceNotifyConfigResp>(kCallGetNotifyConfig, domain::VoiceAccountDeleteResp{});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Config.Enabled);
  EXPECT_EQ(got->Config.Volume, 70);
  EXPECT_EQ(got->Config.Sound, "chime");
  EXPECT_TRUE(got->Config.OnComplete && got->Config.OnError && got->Config.OnInteraction && got->Config.OnAllComplete);
  // The defaults are made up for the answer; asking for them does not store them.
  EXPECT_FALSE(fs::exists(Doc(dir.path, "/notify-config")));
}

TEST(NotifyConfig, SetReplacesEveryFieldAndClampsTheVolume) {
  TempDir dir;
  Harness h(dir.path);
  // The first row leaves out `Enabled` and `Sound`: the switch is stored as false, while the empty
  // sound becomes "chime". Its two volumes of 150 show that only the main one is cut to 100. In
  // the second row -5 is raised to 0, and the error volume left out is 0.
  struct Case {
    domain::VoiceNotifyConfig set;
    std::int32_t volume, volume_error;
    std::string sound, sound_error;
    bool enabled;
  } cases[] = {
      {{.Volume = 150, .VolumeError = 150}, 100, 150, "chime", "", false},
      {{.Enabled = true, .Volume = -5, .Sound = "bell", .SoundError = "pop"}, 0, 0, "bell", "pop", true},
  };
  // Both rows go to the same service, so the second also shows that nothing of the first survives:
  // its error volume of 150 is back to 0.
  for (const Case& c : cases) {
    auto got = h.Call<domain::VoiceNotifyConfigResp>(kCallSetNotifyConfig, c.set);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Config.Enabled, c.enabled);
    EXPECT_EQ(got->Config.Volume, c.volume);
    EXPECT_EQ(got->Config.VolumeError, c.volume_error);
    EXPECT_EQ(got->Config.Sound, c.sound);
    EXPECT_EQ(got->Config.SoundError, c.sound_error);
    EXPECT_FALSE(got->Config.OnComplete) << "a field left out is stored as false";
  }
}

TEST(NotifyConfig, ReadsStoredKeysOfTheRightTypeAndMovesTheOlderDocument) {
  // The rows cover a partial record, values that are ignored (a number written as text, an empty
  // sound) and a fraction cut from 45.9 to 45 in a record under the older name.
  struct Case {
    std::string name, stored;
    std::int32_t volume;
    std::string sound;
  } cases[] = {
      {"/notify-config", R"({"volume":30})", 30, "chime"},
      {"/notify-config", R"({"volume":"30","sound":""})", 70, "chime"},
      {"/notify", R"({"volume":45.9,"sound":"koto"})", 45, "koto"},
  };
  // Every row gets a new directory; a current record left by an earlier row would be read instead
  // of the older one in the last row.
  for (const Case& c : cases) {
    TempDir dir;
    // Opening an output stream does not create directories, so the path has to exist before the
    // file is written.
    fs::create_directories(Doc(dir.path, c.name).parent_path());
    std::ofstream(Doc(dir.path, c.name)) << c.stored;
    Harness h(dir.path);
    auto got = h.Call<domain::VoiceNotifyConfigResp>(kCallGetNotifyConfig, domain::VoiceAccountDeleteResp{});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Config.Volume, c.volume) << c.stored;
    EXPECT_EQ(got->Config.Sound, c.sound) << c.stored;
    EXPECT_TRUE(got->Config.Enabled);
    // In the last row the file was written only as `/notify`, so these two checks prove the move:
    // the new name exists and the old one is gone.
    EXPECT_TRUE(fs::exists(Doc(dir.path, "/notify-config")));
    EXPECT_FALSE(fs::exists(Doc(dir.path, "/notify")));
  }
}

// A notification record (or the older one it moves from) that cannot be
// read keeps the service up failed (before, the file store moved it aside
// and the defaults, then the next change, took its place): its calls, a
// change included, answer the cause naming the file, and nothing is written
// in either name.
TEST(NotifyConfig, AnUnreadableRecordFailsTheServiceAndIsNeverWrittenOver) {
  // The older name is tested as well, since a damaged older record has to block the move and not
  // be replaced by defaults.
  for (const char* name : {"/notify-config", "/notify"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    persist::document::testing::ForEachUnreadable(
        kServiceName, Doc(dir.path, name).string(), [&](const std::string& cause) {
          // Created inside the callback so that the service starts with the damaged file already
          // in place.
          Harness h(dir.path);
          persist::document::testing::ExpectCause(h.Err(kCallGetNotifyConfig, domain::VoiceAccountDeleteResp{}), cause,
                                                  "get");
          persist::document::testing::ExpectCause(h.Err(kCallSetNotifyConfig, domain::VoiceNotifyConfig{.Volume = 10}),
                                                  cause, "set");
          // Stops the service before control goes back to the helper, so it is no longer running
          // when the file is prepared for the next round.
          h.Stop();
        });
    // With a damaged `/notify`, the current name must not exist: neither the defaults nor the
    // refused change to volume 10 were written. With a damaged `/notify-config`, that file must
    // still be there.
    EXPECT_EQ(fs::exists(Doc(dir.path, "/notify-config")), std::string(name) == "/notify-config");
  }
}

// The steps build on each other: the agent's binding is set first, the project's second, and
// deleting the first must leave the second alone.
TEST(Hotwords, BindingsArePerProjectOrAgentWithoutFallback) {
  TempDir dir;
  Harness h(dir.path);
  // The list is stored as sent: the repeated "x" and the blank entry are neither merged nor
  // dropped.
  auto set = h.Call<domain::VoiceHotwordsSetResp>(
      kCallSetHotwords,
      domain::VoiceHotwordsSetReq{.ProjectID = "p", .AgentID = "a", .Hotwords = {"x", "x", " ", "y"}});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->Binding.Hotwords, (std::vector<std::string>{"x", "x", " ", "y"}));
  // Agent "a" already has hotwords at this point, so the empty answer shows that they do not
  // appear under the project.
  auto project = h.Call<domain::VoiceHotwordsGetResp>(kCallGetHotwords, domain::VoiceHotwordsGetReq{.ProjectID = "p"});
  ASSERT_TRUE(project);
  EXPECT_EQ(project->Binding.ProjectID, "p");
  EXPECT_EQ(project->Binding.AgentID, "");
  EXPECT_TRUE(project->Binding.Hotwords.empty());
  ASSERT_TRUE(h.Call<domain::VoiceHotwordsSetResp>(
      kCallSetHotwords, domain::VoiceHotwordsSetReq{.ProjectID = "p", .AgentID = "", .Hotwords = {"proj"}}));
  // Agent "b" has no binding while its project has "proj", the one situation in which a fallback
  // would show.
  auto agent = h.Call<domain::VoiceHotwordsGetResp>(kCallGetHotwords,
                                                    domain::VoiceHotwordsGetReq{.ProjectID = "p", .AgentID = "b"});
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->Binding.Hotwords.empty()) << "an agent's binding never falls back to its project's";
  ASSERT_TRUE(h.Call<domain::VoiceHotwordsDeleteResp>(
      kCallDeleteHotwords, domain::VoiceHotwordsDeleteReq{.ProjectID = "p", .AgentID = "a"}));
  // Reading a deleted binding succeeds with an empty list, the same answer as for one that was
  // never set.
  auto gone = h.Call<domain::VoiceHotwordsGetResp>(kCallGetHotwords,
                                                   domain::VoiceHotwordsGetReq{.ProjectID = "p", .AgentID = "a"});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Binding.Hotwords.empty());
  auto still = h.Call<domain::VoiceHotwordsGetResp>(kCallGetHotwords, domain::VoiceHotwordsGetReq{.ProjectID = "p"});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Binding.Hotwords, std::vector<std::string>{"proj"});
  // An agent id does not make up for a missing project id.
  EXPECT_EQ(h.Err(kCallSetHotwords, domain::VoiceHotwordsSetReq{.ProjectID = "", .AgentID = "a", .Hotwords = {"x"}}),
            "voice: save hotwords: project id is required");
}

TEST(Hotwords, StoredNonTextsAreSkipped) {
  TempDir dir;
  fs::create_directories(dir.path / "voice" / std::string(testing::kActorID) / "hotwords" / "p");
  // A request without an agent reads the `global` file. The number and the null are left out one
  // by one; they do not make the whole binding unreadable.
  std::ofstream(Doc(dir.path, "/hotwords/p/global")) << R"({"hotwords":["a",1,"b",null]})";
  Harness h(dir.path);
  auto got = h.Call<domain::VoiceHotwordsGetResp>(kCallGetHotwords, domain::VoiceHotwordsGetReq{.ProjectID = "p"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Binding.Hotwords, (std::vector<std::string>{"a", "b"}));
}

// A binding that cannot be read is answered with the cause naming its file
// and neither replaced nor removed.
TEST(Hotwords, AnUnreadableBindingIsNeverWrittenOverOrRemoved) {
  TempDir dir;
  persist::document::testing::ForEachUnreadable(
      kServiceName, Doc(dir.path, "/hotwords/p/global").string(), [&](const std::string& cause) {
        // One harness serves all three calls of a round, so set and delete are tried on a file
        // that has already been refused once.
        Harness h(dir.path);
        persist::document::testing::ExpectCause(h.Err(kCallGetHotwords, domain::VoiceHotwordsGetReq{.ProjectID = "p"}),
                                                cause, "get");
        persist::document::testing::ExpectCause(
            h.Err(kCallSetHotwords, domain::VoiceHotwordsSetReq{.ProjectID = "p", .Hotwords = {"x"}}), cause, "set");
        // Deleting reads the binding first, so it fails with the same cause as the other two calls
        // instead of removing the file.
        persist::document::testing::ExpectCause(
            h.Err(kCallDeleteHotwords, domain::VoiceHotwordsDeleteReq{.ProjectID = "p"}), cause, "delete");
        h.Stop();
      });
}

}  // namespace
}  // namespace quillnest::voice
