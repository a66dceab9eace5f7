// The agent store: one named-document store for every agent of the program,
// opened once when the program starts; a failure to open it stops the
// program. Each agent's document is the store's document named by its actor
// id, and its session folder lies beside it (storage.h).
#pragma once

#include <memory>

#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::session {

// The settings' backend, endpoint, database and tunnel, no credential, the
// actor data folder and the prefix "agent".
persist::PersistConfig AgentStoreConfig();

// Opens the store AgentStoreConfig describes.
zarvo::base::Result<std::shared_ptr<persist::Persist>> OpenAgentStore();

}  // namespace quillnest::agent::session
