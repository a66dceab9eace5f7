/*
 * Checks the caller rules by building identities from a role and a subject and comparing results
 * and full error texts. The two role checks run over tables in which an empty want_err marks a row
 * that must succeed; host visibility is checked on a list of one open and one hidden host. No
 * state is shared between the tests.
 */
#include "pkg/actor/sshmanager/client/access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::sshmanager::client {
namespace {

wendrel::id::Identity Who(std::string role, std::string subject) {
  wendrel::id::Identity who;
  who.Role = wendrel::id::Role(std::move(role));
  who.Subject = std::move(subject);
  return who;
}

TEST(AccessTest, AdministratorCheckNeedsTheRoleAndASubject) {
  struct Case {
    std::string role, subject, want_err;
  };
  const std::vector<Case> cases{
      {"admin", "alice", ""},
      {"admin", "", "forbidden: SSH caller subject is required"},
      {"agent", "", "forbidden: requires admin role, got \"agent\""},
      {"Admin", "alice", "forbidden: requires admin role, got \"Admin\""},
      {"", "alice", "forbidden: requires admin role, got \"\""},
  };
  for (const Case& c : cases) {
    auto got = RequireSSHCaller(Who(c.role, c.subject));
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.role;
      EXPECT_EQ(*got, c.subject);
    } else {
      ASSERT_FALSE(got) << c.role;
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
  }
}

TEST(AccessTest, ToolCheckGivesTheCallerKey) {
  struct Case {
    std::string role, subject, want_key, want_err;
  };
  const std::vector<Case> cases{
      {"agent", "", "agent", ""},      {"admin", "", "agent", ""},
      {"developer", "bob", "bob", ""}, {"system", "sched", "sched", ""},
      {"", "", "agent", ""},           {"viewer", "v", "", "forbidden: requires agent or manager role, got \"viewer\""},
  };
  for (const Case& c : cases) {
    auto got = RequireSSHToolCaller(Who(c.role, c.subject));
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.role;
      EXPECT_EQ(*got, c.want_key) << c.role;
    } else {
      ASSERT_FALSE(got) << c.role;
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
  }
}

TEST(AccessTest, HiddenHostsExistOnlyForAdministrators) {
  std::vector<domain::SshHost> hosts(2);
  hosts[0].ID = "open";
  hosts[1].ID = "hidden";
  hosts[1].AgentInvisible = true;
  EXPECT_TRUE(HostVisibleToCaller(Who("agent", ""), hosts, "open"));
  EXPECT_FALSE(HostVisibleToCaller(Who("agent", ""), hosts, "hidden"));
  EXPECT_FALSE(HostVisibleToCaller(Who("", ""), hosts, "hidden"));
  EXPECT_TRUE(HostVisibleToCaller(Who("agent", ""), hosts, "unknown"));
  // Who("admin", "") has no subject, so visibility rests on the role alone.
  EXPECT_TRUE(HostVisibleToCaller(Who("admin", ""), hosts, "hidden"));
}

}  // namespace
}  // namespace quillnest::sshmanager::client
