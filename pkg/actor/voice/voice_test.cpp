#include "pkg/actor/voice/voice.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/voice/testing/harness.h"
#include "pkg/domain/gen/voice.h"
#include "pkg/persist/document/testing/unreadable.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice {
namespace {

namespace zs = zarvo::schema;
namespace fs = std::filesystem;
using testing::Harness;
using testing::ReadFile;
using testing::TempDir;

std::string Create(Harness& h, std::string kind, std::string name, std::string provider, std::string key = "") {
  auto r = h.Call<domain::VoiceAccountCreateResp>(
      kCallCreateAccount,
      domain::VoiceAccountCreateReq{.Kind = kind, .Name = name, .Provider = provider, .APIKey = key});
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->Account.ID : std::string();
}

domain::VoiceAccountListResp List(Harness& h, std::string kind) {
  auto r = h.Call<domain::VoiceAccountListResp>(kCallListAccounts, domain::VoiceAccountListReq{.Kind = kind});
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : domain::VoiceAccountListResp{};
}

TEST(VoiceAccounts, KindsAndTheFirstActiveAccount) {
  TempDir dir;
  Harness h(dir.path);
  EXPECT_TRUE(List(h, "").Items.empty());
  EXPECT_EQ(List(h, "").ActiveID, "");

  const std::string upper = Create(h, "TTS", "a", "openai");
  const std::string blank = Create(h, "", "b", "glm");
  const std::string speech = Create(h, "tts", "c", "openai");
  EXPECT_EQ(upper.size(), 11u);
  EXPECT_TRUE(upper.starts_with("va_"));

  domain::VoiceAccountListResp stt = List(h, "");
  ASSERT_EQ(stt.Items.size(), 2u);
  EXPECT_EQ(stt.Items[0].Kind, "stt");
  EXPECT_EQ(stt.Items[1].Kind, "stt");
  EXPECT_EQ(stt.ActiveID, upper) << "the first account of a kind becomes active; a tts one leaves it";
  domain::VoiceAccountListResp tts = List(h, "tts");
  ASSERT_EQ(tts.Items.size(), 1u);
  EXPECT_EQ(tts.ActiveID, speech);

  EXPECT_EQ(h.Err(kCallActivateAccount, domain::VoiceAccountActivateReq{.Kind = "stt", .ID = speech}),
            "voice: account \"" + speech + "\" is not a stt account");
  EXPECT_EQ(h.Err(kCallActivateAccount, domain::VoiceAccountActivateReq{.Kind = "tts", .ID = "va_nope"}),
            "voice: account \"va_nope\" not found");
  EXPECT_EQ(h.Err(kCallCreateAccount, domain::VoiceAccountCreateReq{.Kind = "stt", .Name = "", .Provider = "x"}),
            "voice: name and provider are required");
  auto activated = h.Call<domain::VoiceAccountActivateResp>(kCallActivateAccount,
                                                            domain::VoiceAccountActivateReq{.Kind = "", .ID = blank});
  ASSERT_TRUE(activated) << activated.error().Text();
  EXPECT_EQ(List(h, "stt").ActiveID, blank);
}

TEST(VoiceAccounts, DeletingTheActiveAccountPassesItOnWithinItsKind) {
  TempDir dir;
  Harness h(dir.path);
  const std::string a = Create(h, "tts", "a", "openai");
  const std::string b = Create(h, "tts", "b", "openai");
  const std::string c = Create(h, "tts", "c", "openai");
  const std::string s = Create(h, "stt", "s", "openai");
  ASSERT_EQ(h.Err(kCallDeleteAccount, domain::VoiceAccountDeleteReq{.ID = a}), "ok");
  EXPECT_EQ(List(h, "tts").ActiveID, b);
  EXPECT_EQ(List(h, "stt").ActiveID, s);
  ASSERT_EQ(h.Err(kCallDeleteAccount, domain::VoiceAccountDeleteReq{.ID = c}), "ok");
  EXPECT_EQ(List(h, "tts").ActiveID, b) << "deleting an account that is not active changes nothing";
  ASSERT_EQ(h.Err(kCallDeleteAccount, domain::VoiceAccountDeleteReq{.ID = b}), "ok");
  EXPECT_EQ(List(h, "tts").ActiveID, "");
  EXPECT_EQ(ReadFile(h.Document()).find("ActiveTTSId"), std::string::npos);
  EXPECT_EQ(h.Err(kCallDeleteAccount, domain::VoiceAccountDeleteReq{.ID = b}),
            "voice: account \"" + b + "\" not found");
}

TEST(VoiceAccounts, KeysAreSealedAtRestAndNeverShown) {
  TempDir dir;
  Harness h(dir.path);
  const std::string id = Create(h, "stt", "a", "openai", "sk-secret-1");
  auto updated = h.Call<domain::VoiceAccountUpdateResp>(
      kCallUpdateAccount, domain::VoiceAccountUpdateReq{.ID = id, .APIKey = "sk-secret-2"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Account.Name, "a") << "an update changes only what it names";
  EXPECT_EQ(updated->Account.Provider, "openai");
  EXPECT_TRUE(updated->Account.HasAPIKey);
  const std::string doc = ReadFile(h.Document());
  EXPECT_EQ(doc.find("sk-secret"), std::string::npos) << doc;
  auto exported = h.Call<domain::VoiceConfigExportResp>(kCallConfigExport, domain::VoiceConfigExportReq{});
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->Data.find("sk-secret"), std::string::npos);
  EXPECT_EQ(exported->Data.find("\"ApiKey\""), std::string::npos);
  EXPECT_NE(exported->Data.find("\"HasApiKey\": true"), std::string::npos) << exported->Data;
}

// Accounts that cannot be read keep the service up failed: its calls (a
// change included) answer the cause naming the file, and neither the change
// nor the stop writes over it.
TEST(VoiceAccounts, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  TempDir dir;
  const std::string file = (dir.path / "voice" / (std::string(testing::kActorID) + ".json")).string();
  persist::document::testing::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
    Harness h(dir.path);
    auto created = h.Call<domain::VoiceAccountCreateResp>(
        kCallCreateAccount, domain::VoiceAccountCreateReq{.Kind = "tts", .Name = "a", .Provider = "openai"});
    ASSERT_FALSE(created);
    persist::document::testing::ExpectCause(created.error().Text(), cause, "create");
    auto listed = h.Call<domain::VoiceAccountListResp>(kCallListAccounts, domain::VoiceAccountListReq{});
    ASSERT_FALSE(listed);
    persist::document::testing::ExpectCause(listed.error().Text(), cause, "list");
    h.Stop();
  });
}

TEST(VoiceAccounts, AnAgentCannotChangeAccounts) {
  TempDir dir;
  Harness h(dir.path);
  EXPECT_NE(h.Err(kCallCreateAccount, domain::VoiceAccountCreateReq{.Kind = "stt", .Name = "a", .Provider = "openai"},
                  "agent"),
            "ok");
  EXPECT_TRUE(List(h, "stt").Items.empty());
}

TEST(VoiceVoices, CloneAndDesignNeedAMinimaxSpeechAccount) {
  TempDir dir;
  Harness h(dir.path);
  EXPECT_EQ(h.Err(kCallClone, domain::VoiceCloneReq{.AudioData = zs::Bytes("S")}),
            "voice: voice: no active tts account configured");
  Create(h, "tts", "a", "openai", "k");
  EXPECT_EQ(h.Err(kCallClone, domain::VoiceCloneReq{.AudioData = zs::Bytes("S")}),
            "voice: clone requires a minimax tts account, got \"openai\"");
  EXPECT_EQ(h.Err(kCallDesign, domain::VoiceDesignReq{.Prompt = "p", .PreviewText = "t"}),
            "voice: design requires a minimax tts account, got \"openai\"");
  EXPECT_NE(h.Err(kCallDesign, domain::VoiceDesignReq{.Prompt = "p", .PreviewText = "t"}, "agent"), "ok");
}

TEST(VoiceTransfer, ImportingAnExportKeepsTheStoredKeys) {
  TempDir dir;
  Harness h(dir.path);
  auto empty = h.Call<domain::VoiceConfigExportResp>(kCallConfigExport, domain::VoiceConfigExportReq{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Data, "{\n  \"Accounts\": []\n}");

  const std::string a = Create(h, "stt", "a", "openai", "sk-a");
  const std::string b = Create(h, "tts", "b", "openai", "sk-b");
  auto exported = h.Call<domain::VoiceConfigExportResp>(kCallConfigExport, domain::VoiceConfigExportReq{});
  ASSERT_TRUE(exported);
  ASSERT_EQ(h.Err(kCallConfigImport, domain::VoiceConfigImportReq{.Data = exported->Data}), "ok");
  domain::VoiceAccountListResp stt = List(h, "stt");
  ASSERT_EQ(stt.Items.size(), 1u);
  EXPECT_TRUE(stt.Items[0].HasAPIKey) << "an import without keys must not erase them";
  EXPECT_EQ(stt.ActiveID, a);
  EXPECT_EQ(List(h, "tts").ActiveID, b);

  // A key in the text wins; lower-case member names are read too.
  const std::string text =
      R"({"accounts":[{"id":")" + a + R"(","kind":"stt","name":"n","provider":"p","apikey":"sk-new"}]})";
  ASSERT_EQ(h.Err(kCallConfigImport, domain::VoiceConfigImportReq{.Data = text}), "ok");
  stt = List(h, "stt");
  ASSERT_EQ(stt.Items.size(), 1u);
  EXPECT_EQ(stt.Items[0].Name, "n");
  EXPECT_EQ(stt.ActiveID, "") << "the imported document replaces the stored one whole";
  EXPECT_TRUE(List(h, "tts").Items.empty());

  EXPECT_TRUE(
      h.Err(kCallConfigImport, domain::VoiceConfigImportReq{.Data = ""}).starts_with("voice: unmarshal accounts: "));
  ASSERT_EQ(h.Err(kCallConfigImport, domain::VoiceConfigImportReq{.Data = "null"}), "ok");
  EXPECT_TRUE(List(h, "stt").Items.empty());
}

TEST(VoiceAccounts, ConcurrentChangesAllSurvive) {
  TempDir dir;
  Harness h(dir.path);
  constexpr int kCreates = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreates; ++i) {
    threads.emplace_back([&h, i] { Create(h, "stt", "a" + std::to_string(i), "openai"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(List(h, "stt").Items.size(), static_cast<std::size_t>(kCreates));
}

TEST(VoiceAccounts, TheOlderSingleServiceSettingBecomesTheActiveAccount) {
  struct Case {
    std::string legacy;
    bool migrated;
  } cases[] = {
      {R"({"provider":"openai","apiKey":"sk-old","model":"whisper-1","language":"en"})", true},
      {R"({"provider":"","apiKey":"sk-old"})", false},
      {R"({"provider":5})", false},
      {R"({"apiKey":"sk-old"})", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path / "voice");
    std::ofstream(dir.path / "voice" / (std::string(testing::kActorID) + ".json")) << c.legacy;
    Harness h(dir.path);
    domain::VoiceAccountListResp stt = List(h, "stt");
    if (!c.migrated) {
      EXPECT_TRUE(stt.Items.empty()) << c.legacy;
      continue;
    }
    ASSERT_EQ(stt.Items.size(), 1u) << c.legacy;
    EXPECT_EQ(stt.Items[0].Name, "openai");
    EXPECT_EQ(stt.Items[0].Provider, "openai");
    EXPECT_EQ(stt.Items[0].Model, "whisper-1");
    EXPECT_EQ(stt.Items[0].Language, "en");
    EXPECT_TRUE(stt.Items[0].HasAPIKey);
    EXPECT_EQ(stt.ActiveID, stt.Items[0].ID);
    EXPECT_EQ(ReadFile(h.Document()).find("sk-old"), std::string::npos) << "the migrated key is sealed";
  }
}

}  // namespace
}  // namespace quillnest::voice
