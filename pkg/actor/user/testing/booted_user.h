// A container whose root actor spawns the user accounts service while it
// initialises, as the runtime's bootstrap spawns its system actors: the
// service then starts before the resource registry is frozen and can
// publish its desktop token issuer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actor/user/user.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::user::testing {

struct BootedUser {
  // `id`, when given, is the service's actor id (32 hexadecimal digits),
  // which names its document.
  explicit BootedUser(Options options, std::string_view id = {})
      : booted({RootSpawning(std::move(options), std::string(id))}), user(booted.app->LookupService(kServiceName)) {}

  wendrel::app::testing::Booted booted;
  wendrel::actor::RefPtr user;

 private:
  static wendrel::app::Option RootSpawning(Options options, std::string id) {
    return wendrel::app::WithRootActor([options = std::move(options), id = std::move(id)] {
      auto root = std::make_shared<wendrel::app::testing::ScriptedActor>(
          "root", std::make_shared<wendrel::app::testing::Journal>());
      root->on_init = [options, id](const wendrel::actor::ContextPtr& ctx) -> zarvo::base::Status {
        wendrel::actor::Props props([options] { return std::make_shared<Actor>(options); });
        if (!id.empty()) props = props.WithID(*wendrel::id::Parse(id));
        zarvo::base::Result<wendrel::actor::RefPtr> ref = ctx->Spawn(props, "user");
        if (!ref) return zarvo::base::Fail(ref.error());
        return {};
      };
      return root;
    });
  }
};

}  // namespace quillnest::user::testing
