// The secrets taken out of the environment at start: kept for their
// readers, gone from the environment and from what children get.
#include "pkg/util/secret_env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quillnest::util {
namespace {

TEST(SecretEnvTest, TakenSecretsLeaveTheEnvironmentAndStayReadable) {
  ::setenv("QUILLNEST_JWT_SECRET", "jwt-secret-taken-at-start-0123456789abcdef", 1);
  ::setenv("QUILLNEST_PEER_SECRET", "peer-secret-taken-at-start", 1);
  ::unsetenv("QUILLNEST_ADMIN_PASSWORD");
  ::setenv("QUILLNEST_SECRET_ENV_TEST_PLAIN", "plain", 1);
  // Before the take, a secret is read from the environment.
  EXPECT_EQ(SecretEnv(kPeerSecretEnv), "peer-secret-taken-at-start");

  TakeSecretEnv();
  EXPECT_EQ(std::getenv("QUILLNEST_JWT_SECRET"), nullptr);
  EXPECT_EQ(std::getenv("QUILLNEST_PEER_SECRET"), nullptr);
  EXPECT_STREQ(std::getenv("QUILLNEST_SECRET_ENV_TEST_PLAIN"), "plain");
  EXPECT_EQ(SecretEnv(kJWTSecretEnv), "jwt-secret-taken-at-start-0123456789abcdef");
  EXPECT_EQ(SecretEnv(kPeerSecretEnv), "peer-secret-taken-at-start");
  EXPECT_EQ(SecretEnv(kAdminPasswordEnv), std::nullopt);

  // Set again later, a secret is still kept from children.
  ::setenv("QUILLNEST_ADMIN_PASSWORD", "set-after-the-take", 1);
  EXPECT_EQ(SecretEnv(kAdminPasswordEnv), std::nullopt);
  const std::vector<std::string> child = ChildEnvironment();
  EXPECT_NE(std::find(child.begin(), child.end(), "QUILLNEST_SECRET_ENV_TEST_PLAIN=plain"), child.end());
  for (const std::string& entry : child) {
    EXPECT_FALSE(IsSecretEnvName(entry.substr(0, entry.find('=')))) << entry;
  }
  EXPECT_EQ(WithoutSecrets({"A=1", "QUILLNEST_PEER_SECRET=x", "QUILLNEST_JWT_SECRET", "B="}),
            (std::vector<std::string>{"A=1", "B="}));
  ::unsetenv("QUILLNEST_ADMIN_PASSWORD");
  ::unsetenv("QUILLNEST_SECRET_ENV_TEST_PLAIN");
}

}  // namespace
}  // namespace quillnest::util
