// Opening the agent store.
#include "pkg/actor/agent/session/agent_store.h"

#include "pkg/actor/agent/session/storage.h"
#include "pkg/config/config.h"

namespace quillnest::agent::session {

persist::PersistConfig AgentStoreConfig() {
  const config::Config c = config::Get();
  return persist::PersistConfig{.Backend = c.Backend,
                                .DataDir = config::ActorDataDir(),
                                .Prefix = std::string(kAgentStorePrefix),
                                .Endpoint = c.BackendEndpoint,
                                .Database = c.BackendDatabase,
                                .CredentialRef = {},
                                .TunnelRef = c.BackendTunnel};
}

zarvo::base::Result<std::shared_ptr<persist::Persist>> OpenAgentStore() { return persist::New(AgentStoreConfig()); }

}  // namespace quillnest::agent::session
