// The bridge's one stored document, read afresh by every operation: loaded
// with its routes converged and its tokens in clear, and saved whole with
// every token sealed by the shared key vault. A change holds the store's
// lock from its load to its save, so two changes never lose each other's
// work; a document that cannot be read is never written over: each load
// fails with the cause naming its file, so no change is saved.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/im/core/rules.h"
#include "pkg/persist/document/document.h"
#include "zarvo/base/error.h"

namespace quillnest::im::core {

// The stored form: accounts with sealed tokens, routes as stored.
struct StoredDocument {
  std::vector<domain::ImAccount> Accounts;
  std::vector<domain::ImRoute> Routes;
};
ZARVO_RECORD_DECLARE(StoredDocument);

class Store {
 public:
  // `name`: the document's name in `persist` (the actor's id).
  Store(std::shared_ptr<persist::Persist> persist, std::shared_ptr<vault::KeyVault> vault, std::string name);

  // The document (missing: empty). A failure reads "<call_id>: load <what>: <cause>".
  zarvo::base::Result<Document> Load(std::string_view call_id, std::string_view what);

  // Loads, applies `change` and saves the result. An error of `change` comes
  // back as it is and nothing is saved; a save failure reads
  // "<call_id>: save <what>: <cause>".
  zarvo::base::Status Update(std::string_view call_id, std::string_view what,
                             const std::function<zarvo::base::Status(Document&)>& change);

  // The cause of the last load's failure to read the document, naming its
  // file; none while it reads (or is absent).
  std::optional<zarvo::base::Error> Unreadable();

 private:
  // REQUIRES: mu_ held.
  zarvo::base::Result<Document> LoadLocked(std::string_view call_id, std::string_view what);

  std::mutex mu_;                                       // held from a change's load to its save
  persist::document::Stored<StoredDocument> document_;  // guarded by mu_
};

}  // namespace quillnest::im::core
