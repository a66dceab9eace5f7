#include "pkg/actor/aimanager/aimanager.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/aimanager/document.h"
#include "pkg/actor/aimanager/key_vault.h"
#include "pkg/actor/aimanager/testing/booted_aimanager.h"
#include "pkg/persist/test_support.h"
#include "wendrel/internal/handler/run.h"
#include "zarvo/transport/json.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aimanager {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::Exists;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

// The manager's id, which names its document.
constexpr std::string_view kFixedID = "0123456789abcdef0123456789abcdef";

// A running container with the manager on a store in `dir`.
class Manager {
 public:
  explicit Manager(const std::string& dir) {
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = "aimanager"};
    o.key_file = dir + "/aimanager.key";
    booted_ = std::make_unique<testing::BootedAIManager>(o, kFixedID);
    session_ = *app()->SpawnGatewaySession("client");
  }

  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload = {}) {
    zb::Result<zs::Any> v = app()->InvokeAsCaller(session_, booted_->manager, call_id, payload, {})
                                ->Final(wendrel::concurrency::Background());
    if (!v) return zb::Fail(v.error());
    std::string json;
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
      json = b->str();
    } else {
      json = *zarvo::transport::MarshalJSON(*v);
    }
    T out{};
    if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail(st.error());
    return out;
  }
  void Stop() { booted_->Stop(); }
  const std::shared_ptr<wendrel::app::App>& app() const { return booted_->booted.app; }

 private:
  std::unique_ptr<testing::BootedAIManager> booted_;
  wendrel::actor::RefPtr session_;
};

std::string DocPath(const TempDir& tmp) { return tmp / ("aimanager/" + std::string(kFixedID) + ".json"); }

TEST(AIManager, WithoutADocumentStartsEmptyAndWritesTheThreeMembersAtStop) {
  TempDir tmp;
  Manager m(tmp.path());
  auto version = m.Call<std::int64_t>(kCallConfigVersion);
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, 0);
  m.Stop();
  const std::string doc = ReadFile(DocPath(tmp));
  EXPECT_TRUE(doc.starts_with(R"({"providers":)")) << doc;
  EXPECT_NE(doc.find(R"("aggregators":{})"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("aggActorIDs":)"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("health"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("modelDefaults"), std::string::npos) << doc;
}

TEST(AIManager, AfterAFailedLoadStopWritesNothing) {
  TempDir tmp;
  const std::string unreadable = R"({"providers": "not a list"})";
  WriteFile(DocPath(tmp), unreadable);
  {
    Manager m(tmp.path());
    ASSERT_TRUE(m.Call<std::int64_t>(kCallConfigVersion));
    m.Stop();
  }
  EXPECT_EQ(ReadFile(DocPath(tmp)), unreadable);
}

TEST(AIManager, PrunesDanglingPoolsAtStartAndSealsKeysInTheClear) {
  TempDir tmp;
  WriteFile(DocPath(tmp), R"({
    "providers": [{"Name": "p", "Kind": "openai", "Endpoint": "http://x", "Models": ["m"], "AuthToken": "sk-clear"}],
    "aggregators": {"lost": {"Id": "lost", "Units": [{"aggregatorID": "gone"}]},
                    "kept": {"Id": "kept", "Name": "Kept", "Units": [{"aggregatorID": "lost"}, {"Model": "m", "ProviderName": "p"}]}},
    "aggActorIDs": {"lost": "00000000000000000000000000000001", "kept": "00000000000000000000000000000002"}
  })");
  Manager m(tmp.path());
  ASSERT_TRUE(m.Call<std::int64_t>(kCallConfigVersion));
  // Saved before the start completed, without waiting for the stop.
  std::string doc = ReadFile(DocPath(tmp));
  auto state = DecodeDocument(doc);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->aggregators.size(), 1u);
  ASSERT_TRUE(state->aggregators.contains("kept"));
  EXPECT_EQ(state->aggregators["kept"].Units.size(), 1u);
  EXPECT_EQ(state->aggActorIDs.size(), 1u);
  // The key written in the clear by an older version is sealed now.
  EXPECT_EQ(doc.find("sk-clear"), std::string::npos);
  ASSERT_EQ(state->providers.size(), 1u);
  auto vault = KeyVault::FromFile(tmp / "aimanager.key");
  ASSERT_TRUE(vault);
  EXPECT_EQ(*(*vault)->Unseal(state->providers[0].AuthToken), "sk-clear");
}

}  // namespace
}  // namespace quillnest::aimanager
