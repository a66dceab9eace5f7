/*
 * Drives the interceptor by hand against a booted user app. A table of steps is replayed in order,
 * and each step checks how far the policy store's version moved and which line was logged last.
 * The steps share one interceptor, so a host set in one stays set for the next, and the step
 * without a host has to come first.
 */
#include "pkg/gateway/policy_interceptor.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/user/testing/booted_user.h"
#include "pkg/actor/user/user.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::gateway {
namespace {

namespace zb = zarvo::base;
namespace wt = wendrel::app::testing;
using wendrel::gateway::GatewayRequest;
using wendrel::gateway::GatewayResponse;

TEST(PolicyReloadInterceptor, ReloadsOnlyAfterASuccessfulMatrixUpdate) {
  persist::testing::TempDir tmp;
  user::Options o;
  o.store = persist::PersistConfig{.Backend = "fs", .DataDir = tmp.path(), .Prefix = "user"};
  o.jwt = auth::JWTConfig{.Secret = std::string(64, 's'), .Issuer = "quillnest"};
  user::testing::BootedUser booted(o);
  ASSERT_TRUE(booted.user);
  const std::shared_ptr<wendrel::app::App>& app = booted.booted.app;
  auto store = app->PolicyStore();

  // The hook captures the vector and the mutex by reference, so both are declared before the
  // interceptor and outlive it.
  std::vector<std::string> lines;
  std::mutex mu;
  PolicyReloadInterceptor interceptor(
      [&](std::string_view level, std::string_view message, std::string_view, const wendrel::actor::LogFields&) {
        std::lock_guard lk(mu);
        lines.push_back(fmt::format("{} {}", level, message));
      });
  const GatewayRequest update{.call_id = "user.permission_update"};
  const GatewayResponse ok{};
  const GatewayResponse failed{.error = zb::Error("user.permission.update: user: admin role required")};

  struct Step {
    std::string name;
    bool set_host;
    GatewayRequest request;
    GatewayResponse response;
    int reloads;       // how much the store's version moves
    std::string line;  // the last line logged ("" for none)
  };
  const std::vector<Step> steps = {
      {"no host yet", false, update, ok, 0, "warn policy interceptor: policy host not set; skipping reload"},
      {"another call", true, GatewayRequest{.call_id = "user.list"}, ok, 0, ""},
      {"a failed update", true, update, failed, 0,
       "debug policy interceptor: permission_update failed; skipping reload"},
      {"a successful update", true, update, ok, 1, "info policy interceptor: permission matrix reloaded after update"},
  };
  for (const Step& s : steps) {
    if (s.set_host) interceptor.SetHost(policy::HostOf(app));
    EXPECT_TRUE(interceptor.Before(wendrel::concurrency::Background(), s.request)) << s.name;
    {
      std::lock_guard lk(mu);
      // Cleared between Before and After, so that neither an earlier step's line nor one from
      // Before can satisfy the check below.
      lines.clear();
    }
    // Compared as a difference, since booting may already have moved the version: a successful
    // update takes it from v to v + 1, the other steps leave it at v.
    const std::uint64_t before = store->Version();
    interceptor.After(wendrel::concurrency::Background(), s.request, s.response);
    EXPECT_EQ(store->Version() - before, static_cast<std::uint64_t>(s.reloads)) << s.name;
    std::lock_guard lk(mu);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), s.line) << s.name;
  }
  // The reload put the matrix in force.
  EXPECT_TRUE(store->Evaluate(wendrel::id::Role("viewer"), "agent.chat_submit").Found);
}

}  // namespace
}  // namespace quillnest::gateway
