// Opening the agent store.
#include "pkg/actor/agent/session/agent_store.h"

#include "pkg/actor/agent/session/storage.h"
#include "pkg/config/config.h"

namespace quillnest::agent::session {

persist::PersistConfig AgentStoreConfig() { return config::ActorStoreConfig(kAgentStorePrefix); }

// Returns the outcome of persist::New as it is, so a failed open reaches the caller as an error.
zarvo::base::Result<std::shared_ptr<persist::Persist>> OpenAgentStore() { return persist::New(AgentStoreConfig()); }

}  // namespace quillnest::agent::session
