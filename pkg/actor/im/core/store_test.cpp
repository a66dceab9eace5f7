// The stored document on a real file store with a real key vault.
#include "pkg/actor/im/core/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/persist.h"
#include "pkg/vault/vault.h"

namespace quillnest::im::core {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

class ImStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("im_store_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    zb::Result<std::shared_ptr<persist::Persist>> p =
        persist::New(persist::PersistConfig{.Backend = "fs", .DataDir = dir_.string(), .Prefix = "im"});
    ASSERT_TRUE(p) << p.error().Text();
    persist_ = *p;
    zb::Result<std::shared_ptr<vault::KeyVault>> v = vault::KeyVault::FromFile((dir_ / "im.key").string());
    ASSERT_TRUE(v) << v.error().Text();
    vault_ = *v;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every stored file's bytes but the vault's secret.
  std::string StoredBytes() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file() || e.path().filename() == "im.key") continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  fs::path dir_;
  std::shared_ptr<persist::Persist> persist_;
  std::shared_ptr<vault::KeyVault> vault_;
};

TEST_F(ImStoreTest, TokensAreSealedAtRestAndInClearAfterLoad) {
  Store store(persist_, vault_, "0123456789abcdef0123456789abcdef");
  zb::Result<Document> empty = store.Load("im.account.list", "accounts");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->Accounts.empty());
  ASSERT_TRUE(store.Update("im.account.create", "accounts", [](Document& doc) -> zb::Status {
    domain::ImAccountCreateReq req;
    req.Name = "bot";
    req.Provider = "telegram";
    req.Token = "123:very-secret-token";
    zb::Result<domain::ImAccountView> v = CreateAccount(doc, req);
    if (!v) return zb::Fail(v.error());
    return {};
  }));
  const std::string bytes = StoredBytes();
  EXPECT_NE(bytes.find("\"Accounts\""), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("very-secret-token"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(vault::kSealedPrefix), std::string::npos) << bytes;

  Store reopened(persist_, vault_, "0123456789abcdef0123456789abcdef");
  zb::Result<Document> doc = reopened.Load("im.account.list", "accounts");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->Accounts.size(), 1u);
  EXPECT_EQ(doc->Accounts[0].Token, "123:very-secret-token");
}

TEST_F(ImStoreTest, AFailedChangeSavesNothingAndLoadsConvergeRoutes) {
  Store store(persist_, vault_, "doc");
  ASSERT_TRUE(store.Update("im.route.set", "routes", [](Document& doc) -> zb::Status {
    doc.Routes = {{.ID = "ir_1", .AccountID = "a", .AgentActorID = "x", .MountedAt = "2026-01-01T00:00:00Z"},
                  {.ID = "ir_2", .AccountID = "a", .AgentActorID = "y", .MountedAt = "2026-01-02T00:00:00Z"}};
    return {};
  }));
  zb::Status refused = store.Update("im.route.set", "routes", [](Document& doc) -> zb::Status {
    doc.Routes.clear();
    return zb::Fail("im.route.set: refused");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "im.route.set: refused");
  zb::Result<Document> doc = store.Load("im.route.list", "routes");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->Routes.size(), 1u);
  EXPECT_EQ(doc->Routes[0].ID, "ir_2");
}

TEST_F(ImStoreTest, AnUnreadableDocumentFailsWithTheCallsPrefixAndIsNeverWrittenOver) {
  Store store(persist_, vault_, "doc");
  ASSERT_TRUE(store.Update("im.account.create", "accounts", [](Document&) -> zb::Status { return {}; }));
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_regular_file() && e.path().filename() != "im.key") file = e.path();
  }
  ASSERT_FALSE(file.empty());
  persist::document::testing::ForEachUnreadable("im", file.string(), [&](const std::string& cause) {
    zb::Result<Document> doc = store.Load("im.account.list", "accounts");
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().Text().starts_with("im.account.list: load accounts: " + cause)) << doc.error().Text();
    ASSERT_TRUE(store.Unreadable());
    // No change is saved over it.
    zb::Status changed = store.Update("im.account.create", "accounts", [](Document&) -> zb::Status { return {}; });
    ASSERT_FALSE(changed);
    persist::document::testing::ExpectCause(changed.error().Text(), cause, "update");
  });
}

}  // namespace
}  // namespace quillnest::im::core
