// A container whose root actor spawns the AI manager while it initialises,
// as the runtime's bootstrap spawns its system actors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actor/aimanager/aimanager.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::aimanager::testing {

struct BootedAIManager {
  // `id`, when given, is the manager's actor id (32 hexadecimal digits),
  // which names its document.
  explicit BootedAIManager(Options options, std::string_view id = {})
      : booted({RootSpawning(std::move(options), std::string(id))}), manager(booted.app->LookupService(kServiceName)) {}

  // Shuts the container down, which stops (and saves) the manager, and
  // waits for it. Run ends with the cancellation that shut it down, so its
  // result says nothing about the manager.
  void Stop() { (void)booted.run->Stop(); }

  wendrel::app::testing::Booted booted;
  wendrel::actor::RefPtr manager;

 private:
  static wendrel::app::Option RootSpawning(Options options, std::string id) {
    return wendrel::app::WithRootActor([options = std::move(options), id = std::move(id)] {
      auto root = std::make_shared<wendrel::app::testing::ScriptedActor>(
          "root", std::make_shared<wendrel::app::testing::Journal>());
      root->on_init = [options, id](const wendrel::actor::ContextPtr& ctx) -> zarvo::base::Status {
        wendrel::actor::Props props([options] { return std::make_shared<Actor>(options); });
        if (!id.empty()) props = props.WithID(*wendrel::id::Parse(id));
        zarvo::base::Result<wendrel::actor::RefPtr> ref = ctx->Spawn(props, "aimanager");
        if (!ref) return zarvo::base::Fail(ref.error());
        return {};
      };
      return root;
    });
  }
};

}  // namespace quillnest::aimanager::testing
