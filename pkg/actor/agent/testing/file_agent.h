// The agent most agent tests make: one id, its session store in files under
// a temporary folder, its configuration, and where its document is written.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::agent::testing {

inline constexpr std::string_view kActorID = "0123456789abcdef0123456789abcdef";

// The agents' store in the ".actors" folder under `dir`.
inline std::shared_ptr<persist::Persist> FileStore(const persist::testing::TempDir& dir) {
  persist::PersistConfig cfg;
  cfg.DataDir = dir / ".actors";
  cfg.Prefix = std::string(session::kAgentStorePrefix);
  return *persist::New(cfg);
}

// Agent "Scout" of `kind`, id kActorID, in workspace "ws-1", with its store
// and its actor data under `dir`.
inline Actor::Config AgentConfig(const persist::testing::TempDir& dir, std::string kind = "coder") {
  Actor::Config cfg;
  cfg.identity = session::Identity{std::string(kActorID), "Scout", std::move(kind), false};
  cfg.workspace_id = "ws-1";
  cfg.store = FileStore(dir);
  cfg.actor_data_dir = dir / ".actors";
  return cfg;
}

// The file that agent's document is stored in.
inline std::filesystem::path DocPath(const persist::testing::TempDir& dir) {
  return std::filesystem::path(dir / ".actors") / "agent" / (std::string(kActorID) + ".json");
}

// A file's whole text; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quillnest::agent::testing
