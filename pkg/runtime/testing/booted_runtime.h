// The whole default actor set booted behind the real gateway on a free
// loopback port, with the calls an outside client makes to reach it: sign
// in, create accounts, call a route over HTTP. Each test gets its own data
// folder, removed at the end.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/logging/ring.h"
#include "pkg/runtime/actorset/actorset.h"
#include "pkg/runtime/runtime.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::runtime::testing {

namespace fs = std::filesystem;
namespace gwt = wendrel::gateway::testing;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

inline constexpr const char* kAdminPassword = "first-admin-pw";

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class BootedRuntime : public ::testing::Test {
 protected:
  using seconds = std::chrono::seconds;
  BootedRuntime() {
    dir_ = fs::temp_directory_path() / fmt::format("qn-runtime-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    config::Update([&](config::Config& c) {
      c.DataDir = dir_.string();
      // The throttles run on the real clock: a wait far longer than a test
      // keeps "right after a failure" true on a loaded machine too.
      c.SignInFailureDelayMs = 60'000;
    });
  }
  ~BootedRuntime() override {
    cancel_();
    if (handle_) {
      EXPECT_TRUE(handle_->Done().WaitFor(seconds(20)));
    }
    ::unsetenv("QUILLNEST_ADMIN_PASSWORD");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Boots the default actor set, the administrator's first password given
  // unless told otherwise.
  void Boot(bool admin_password = true) {
    if (admin_password) {
      ::setenv("QUILLNEST_ADMIN_PASSWORD", kAdminPassword, 1);
    } else {
      ::unsetenv("QUILLNEST_ADMIN_PASSWORD");
    }
    // The port was free when picked, but another program may take it before
    // the gateway binds it: the gateway then cannot listen, the run ends, and
    // the start is made again on another port.
    for (int attempt = 1;; ++attempt) {
      Config c;
      port_ = FreePort();
      c.GatewayAddr = fmt::format("127.0.0.1:{}", port_);
      c.Children = actorset::Default();
      if (adjust_children_) adjust_children_(c.Children);
      c.LogRing = ring_;
      zb::Result<std::shared_ptr<Handle>> h = Bootstrap(ctx_, std::move(c));
      ASSERT_TRUE(h) << h.error().Text();
      handle_ = *h;
      const std::optional<std::size_t> first = wc::SelectFor({handle_->GatewayReady(), handle_->Done()}, seconds(30));
      ASSERT_TRUE(first) << "the gateway neither listens nor failed";
      if (*first == 0) {
        // Every call the permission matrix governs is denied until it has
        // loaded, a moment after the gateway listens (later on a loaded
        // machine): the tests begin where a user's session would.
        ASSERT_TRUE(wc::testing::Eventually([&] { return handle_->PolicyLoads() >= 1; }, seconds(60)))
            << "the permission matrix never loaded";
        return;
      }
      const zb::Status ended = handle_->Wait();
      handle_.reset();
      const bool taken = !ended && ended.error().Text().find("Address already in use") != std::string::npos;
      ASSERT_TRUE(taken && attempt < 5) << (ended ? "the run ended" : ended.error().Text());
    }
  }

  // A call through the HTTP route. Creating an agent or mounting a project
  // can take seconds under a sanitizer build on a loaded machine, so the
  // read waits longer than the client's default before giving up.
  gwt::RawResponse Call(std::string_view call_id, std::string_view body, const std::string& token = {}) {
    std::string headers = "Content-Type: application/json\r\n";
    if (!token.empty()) headers += "Authorization: Bearer " + token + "\r\n";
    return gwt::Request(port_, "POST", "/api/" + std::string(call_id), headers, body, {}, 30);
  }

  // Signs in and returns the access token ("" on failure).
  std::string SignIn(std::string_view user, std::string_view password) {
    gwt::RawResponse r = Call("user.auth_login", fmt::format(R"({{"Username":"{}","Password":"{}"}})", user, password));
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return std::string(json::parse(r.body).at("Token").as_string());
  }

  // Mounts `path` as a project and returns the project's actor id ("" on
  // failure).
  std::string Mount(const fs::path& path, std::string_view name, const std::string& token) {
    gwt::RawResponse r =
        Call("workspace.mount", json::serialize(json::object{{"Path", path.string()}, {"Name", name}}), token);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return std::string(json::parse(r.body).at("ActorId").as_string());
  }

  // Creates an account and returns its id.
  std::string CreateAccount(const std::string& admin, std::string_view user, std::string_view role) {
    gwt::RawResponse r =
        Call("user.create",
             fmt::format(R"({{"Username":"{}","Password":"password-{}","Roles":["{}"]}})", user, user, role), admin);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return std::string(json::parse(r.body).at("Id").as_string());
  }

  // Changes the actor set before each boot (a test's own settings for one
  // of the actors); empty: the default set as it is.
  std::function<void(std::vector<actorset::ChildSpec>&)> adjust_children_;

  static inline int counter_ = 0;
  fs::path dir_;
  int port_ = 0;
  std::pair<wc::ContextPtr, wc::CancelFunc> ctx_pair_ = wc::WithCancel(wc::Background());
  wc::ContextPtr ctx_ = ctx_pair_.first;
  wc::CancelFunc cancel_ = ctx_pair_.second;
  std::shared_ptr<Handle> handle_;
  std::shared_ptr<logging::Ring> ring_ = std::make_shared<logging::Ring>(4000);
};

}  // namespace quillnest::runtime::testing
