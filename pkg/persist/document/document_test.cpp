#include "pkg/persist/document/document.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist::document {
namespace {

using testing::TempDir;

// A document with one secret, as the services keep their tokens.
struct Account {
  std::string name;
  std::string token = {};
  std::map<std::string, std::string> keys = {};
  friend bool operator==(const Account&, const Account&) = default;
};
ZARVO_RECORD(Account, "documenttest", ZARVO_FIELD(name, "Name", R"(json:"name")"),
             ZARVO_FIELD(token, "Token", R"(json:"token,omitempty")"),
             ZARVO_FIELD(keys, "Keys", R"(json:"keys,omitempty")"));

std::vector<std::string*> AccountSecrets(Account& a) {
  std::vector<std::string*> out{&a.token};
  for (auto& [id, key] : a.keys) out.push_back(&key);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class StoredTest : public ::testing::Test {
 protected:
  StoredTest() : store_(NewFSPersist(dir_.path())), vault_(std::make_shared<vault::KeyVault>(std::string(32, 'k'))) {}

  Stored<Account> Open() { return Stored<Account>("owner", store_, "acct", vault_, AccountSecrets); }
  std::string File() const { return dir_ / "acct.json"; }

  TempDir dir_;
  std::shared_ptr<FSPersist> store_;
  std::shared_ptr<vault::KeyVault> vault_;
};

TEST_F(StoredTest, AMissingDocumentIsAFreshStartThatMaySave) {
  Stored<Account> doc = Open();
  Account a{.name = "kept"};
  EXPECT_EQ(doc.Load(a), Outcome::kAbsent);
  EXPECT_EQ(a.name, "kept");
  EXPECT_FALSE(doc.Unreadable());
  EXPECT_TRUE(doc.Save(Account{.name = "new"}));
  EXPECT_TRUE(std::filesystem::exists(File()));
}

TEST_F(StoredTest, SecretsAreSealedAtRestAndClearOnceLoaded) {
  const Account written{.name = "n", .token = "tok-secret", .keys = {{"a", "key-secret"}}};
  {
    Stored<Account> doc = Open();
    Account none;
    ASSERT_EQ(doc.Load(none), Outcome::kAbsent);
    ASSERT_TRUE(doc.Save(written));
  }
  const std::string bytes = ReadAll(File());
  EXPECT_EQ(bytes.find("tok-secret"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("key-secret"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(vault::kSealedPrefix), std::string::npos) << bytes;

  Stored<Account> again = Open();
  Account read;
  ASSERT_EQ(again.Load(read), Outcome::kLoaded);
  EXPECT_EQ(read, written);
}

TEST_F(StoredTest, ADocumentWrittenBeforeSealingLoadsInTheClear) {
  WriteAll(File(), R"({"name":"old","token":"plain"})");
  Stored<Account> doc = Open();
  Account read;
  ASSERT_EQ(doc.Load(read), Outcome::kLoaded);
  EXPECT_EQ(read.token, "plain");
}

// Each way a document can be there and yet not be read: the load says
// unreadable with a cause naming the owner and the file, the target keeps
// what it had, and no save (before or after a change) touches the bytes.
TEST_F(StoredTest, AnUnreadableDocumentIsNeverWrittenOver) {
  const std::string other_vault_token = *vault::KeyVault(std::string(32, 'x')).Seal("sealed under another secret");
  const struct {
    std::string_view what;
    std::string bytes;
  } cases[] = {
      {"not JSON", std::string("\x00\x01 not json", 11)},
      {"empty", ""},
      {"a field of the wrong kind", R"({"name": ["a list"]})"},
      {"a secret sealed under another key", R"({"name":"n","token":")" + other_vault_token + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(File(), c.bytes);
    Stored<Account> doc = Open();
    Account a{.name = "before"};
    ASSERT_EQ(doc.Load(a), Outcome::kUnreadable);
    EXPECT_EQ(a.name, "before");
    ASSERT_TRUE(doc.Unreadable());
    const std::string cause = doc.Unreadable()->Text();
    EXPECT_EQ(cause.rfind("owner: cannot start: " + File() + " cannot be read (", 0), 0u) << cause;
    Status saved = doc.Save(Account{.name = "replacement"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), cause);
    EXPECT_FALSE(doc.MayWrite());
    EXPECT_EQ(ReadAll(File()), c.bytes);
  }
}

TEST_F(StoredTest, AnUnreadableFileFailsTheLoadWithTheSystemsReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads past file permissions";
  WriteAll(File(), R"({"name":"n"})");
  std::filesystem::permissions(File(), std::filesystem::perms::none);
  Stored<Account> doc = Open();
  Account a;
  EXPECT_EQ(doc.Load(a), Outcome::kUnreadable);
  EXPECT_FALSE(doc.Save(a));
  std::filesystem::permissions(File(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ReadAll(File()), R"({"name":"n"})");
}

// A store over the file store whose loads fail as a failing disk's do.
class FailingLoads final : public Persist {
 public:
  explicit FailingLoads(std::shared_ptr<Persist> inner) : inner_(std::move(inner)) {}
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view, ValueRef) override { return zarvo::base::Fail("read: input/output error"); }
  Status Save(std::string_view name, ConstValueRef value) override { return inner_->Save(name, value); }

 private:
  std::shared_ptr<Persist> inner_;
};

TEST_F(StoredTest, AStoreThatCannotReadTheDocumentMakesItUnreadable) {
  WriteAll(File(), R"({"name":"kept"})");
  Stored<Account> doc("owner", std::make_shared<FailingLoads>(store_), "acct");
  Account a;
  ASSERT_EQ(doc.Load(a), Outcome::kUnreadable);
  EXPECT_EQ(doc.Unreadable()->Text(),
            "owner: cannot start: acct cannot be read (read: input/output error); it is left as it is: repair or "
            "move it, then start again");
  EXPECT_FALSE(doc.Save(Account{.name = "replacement"}));
  EXPECT_EQ(ReadAll(File()), R"({"name":"kept"})");
}

// Owners that read their document call by call load it from several tasks
// while others try to save: no save gets through between two loads that
// both find it unreadable.
TEST_F(StoredTest, SavesStayRefusedWhileLoadsOfAnUnreadableDocumentRunAlongside) {
  WriteAll(File(), "garbage");
  Stored<Account> doc = Open();
  Account a;
  ASSERT_EQ(doc.Load(a), Outcome::kUnreadable);
  std::atomic<int> saved{0};
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) {
      Account read;
      (void)doc.Load(read);
    }
  });
  std::thread saver([&] {
    for (int i = 0; i < 200; ++i) saved += doc.Save(Account{.name = "replacement"}) ? 1 : 0;
  });
  loader.join();
  saver.join();
  EXPECT_EQ(saved.load(), 0);
  EXPECT_EQ(ReadAll(File()), "garbage");
}

TEST_F(StoredTest, ALaterLoadThatReadsTheDocumentAllowsSavesAgain) {
  WriteAll(File(), "garbage");
  Stored<Account> doc = Open();
  Account a;
  ASSERT_EQ(doc.Load(a), Outcome::kUnreadable);
  WriteAll(File(), R"({"name":"repaired"})");
  ASSERT_EQ(doc.Load(a), Outcome::kLoaded);
  EXPECT_EQ(a.name, "repaired");
  EXPECT_TRUE(doc.Save(a));
}

}  // namespace
}  // namespace quillnest::persist::document
