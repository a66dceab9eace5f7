// The registry's tables as they live in memory and as they are stored: the
// session secrets of native apps and the export signing key are sealed
// before a write and opened after a read. A value that does not open (a
// document written before values were sealed, or under another key) is
// taken as it stands.
#pragma once

#include <string>
#include <vector>

#include "pkg/actor/appmanager/state/records.h"
#include "zarvo/base/error.h"

namespace quillnest::vault {
class KeyVault;
}  // namespace quillnest::vault

namespace quillnest::appmanager::state {

// The persisted tables, secrets in the clear; copied under the actor's
// mutex, sealed and written outside it.
struct Tables {
  ManifestTable apps;
  RecordTable records;
  std::vector<appbinding::AuditRecord> audit;  // oldest first
  PendingReloadTable pending_reloads;
  GeneratedManifestTable generated_manifests;
  std::string export_sig_key;  // raw key bytes
};

// The stored form of `tables`; fails only when sealing fails.
zarvo::base::Result<Document> SealTables(Tables tables, const vault::KeyVault& vault);
// The live form of a stored document.
Tables OpenDocument(Document doc, const vault::KeyVault& vault);

}  // namespace quillnest::appmanager::state
