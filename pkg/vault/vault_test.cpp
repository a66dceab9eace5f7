#include "pkg/vault/vault.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::vault {
namespace {

using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

TEST(KeyVault, SealsUnderAPrivateFileAndOpensAfterReopen) {
  TempDir tmp;
  const std::string path = tmp / "aimanager.key";
  auto vault = KeyVault::FromFile(path);
  ASSERT_TRUE(vault) << vault.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sealed = (*vault)->Seal("sk-secret");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with(kSealedPrefix));
  EXPECT_EQ(sealed->find("sk-secret"), std::string::npos);
  // Two seals of one key differ (fresh nonce each time).
  EXPECT_NE(*sealed, *(*vault)->Seal("sk-secret"));
  EXPECT_EQ(*(*vault)->Seal(""), "");

  auto again = KeyVault::FromFile(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Unseal(*sealed), "sk-secret");
  // Keys written in the clear by older versions read unchanged.
  EXPECT_EQ(*(*again)->Unseal("sk-plain"), "sk-plain");
}

TEST(KeyVault, RefusesForeignSecretsTamperingAndShortFiles) {
  TempDir tmp;
  auto a = KeyVault::FromFile(tmp / "a.key");
  auto b = KeyVault::FromFile(tmp / "b.key");
  ASSERT_TRUE(a && b);
  std::string sealed = *(*a)->Seal("sk-secret");
  EXPECT_FALSE((*b)->Unseal(sealed));
  sealed[sealed.size() - 8] = sealed[sealed.size() - 8] == 'A' ? 'B' : 'A';
  EXPECT_FALSE((*a)->Unseal(sealed));
  EXPECT_FALSE((*a)->Unseal(std::string(kSealedPrefix) + "!!"));

  WriteFile(tmp / "short.key", "abc");
  auto shortened = KeyVault::FromFile(tmp / "short.key");
  ASSERT_FALSE(shortened);
  EXPECT_EQ(ReadFile(tmp / "short.key"), "abc");  // not replaced
}

}  // namespace
}  // namespace quillnest::vault
