// The tool-server registry's rules over its configurations: server ids
// ("srv-N", never given twice), views without secret values, the secrets an
// update keeps when the caller left them empty, and the stored document,
// whose environment values and headers are sealed at rest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/mcp.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::vault {
class KeyVault;
}  // namespace quillnest::vault

namespace quillnest::mcpmanager::registry {

// "srv-<n>".
std::string ServerID(std::int64_t n);
// The number that the next server id takes after loading `servers` whose
// stored counter was `stored_next`: above every stored "srv-<n>".
std::int64_t NextIDAfterLoad(const std::vector<domain::McpServerConfig>& servers, std::int64_t stored_next);

// One entry per key, sorted, each "configured"; the values never appear.
std::vector<domain::McpEnvVarEntry> EnvEntries(const std::map<std::string, std::string>& values);
// The view of a configuration, status zero.
domain::McpServerView ViewOf(const domain::McpServerConfig& cfg);

// `updated` with the stored secret values kept where the caller left them
// empty or out: an update never drops or blanks a stored variable or header.
void PreserveSecrets(domain::McpServerConfig& updated, const domain::McpServerConfig& stored);

// The registry's state in memory.
struct Document {
  std::vector<domain::McpServerConfig> servers;
  std::int64_t next_id = 0;
};
// The stored form: {"servers": [...], "nextId": n}, every Env and header
// value sealed.
struct StoredDocument {
  std::vector<domain::McpServerConfig> Servers;
  std::int64_t NextID = 0;
};
ZARVO_RECORD_DECLARE(StoredDocument);

zarvo::base::Result<StoredDocument> SealDocument(const Document& doc, const vault::KeyVault& vault);
// Values in the clear (a document from before sealing) are taken as they
// are. A value that does not open under this vault fails the read.
zarvo::base::Result<Document> OpenDocument(StoredDocument stored, const vault::KeyVault& vault);

}  // namespace quillnest::mcpmanager::registry
