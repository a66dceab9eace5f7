// The bridge's stored document.
#include "pkg/actor/im/core/store.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "pkg/persist/persist.h"
#include "pkg/vault/vault.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::im::core {
namespace zb = zarvo::base;

namespace {

// The stored form: accounts with sealed tokens, routes as stored.
struct StoredDocument {
  std::vector<domain::ImAccount> Accounts;
  std::vector<domain::ImRoute> Routes;
};
ZARVO_RECORD(StoredDocument, "im", ZARVO_FIELD(Accounts, "Accounts", R"(json:"Accounts")"),
             ZARVO_FIELD(Routes, "Routes", R"(json:"Routes")"));

zb::Error Stage(std::string_view call_id, std::string_view stage, std::string_view what, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {} {}: {}", call_id, stage, what, cause.Text());
}

}  // namespace

Store::Store(std::shared_ptr<persist::Persist> persist, std::shared_ptr<vault::KeyVault> vault, std::string name)
    : persist_(std::move(persist)), vault_(std::move(vault)), name_(std::move(name)) {}

zb::Result<Document> Store::Load(std::string_view call_id, std::string_view what) {
  std::lock_guard lk(mu_);
  return LoadLocked(call_id, what);
}

zb::Result<Document> Store::LoadLocked(std::string_view call_id, std::string_view what) {
  StoredDocument stored;
  zb::Status loaded = persist::LoadOrZero(*persist_, name_, stored);
  if (loaded) {
    for (domain::ImAccount& a : stored.Accounts) {
      zb::Result<std::string> token = vault_->Unseal(a.Token);
      if (!token) {
        loaded =
            zb::Fail(zb::Wrapf(token.error(), "open token of account {}: {}", zb::Quote(a.ID), token.error().Text()));
        break;
      }
      a.Token = std::move(*token);
    }
  }
  // What could not be read is kept aside before the next save may replace it.
  (void)unreadable_.AfterLoad(*persist_, name_, loaded);
  if (!loaded) return zb::Fail(Stage(call_id, "load", what, loaded.error()));
  return Document{.Accounts = std::move(stored.Accounts), .Routes = ConvergeRoutes(stored.Routes)};
}

zb::Status Store::Update(std::string_view call_id, std::string_view what,
                         const std::function<zb::Status(Document&)>& change) {
  std::lock_guard lk(mu_);
  zb::Result<Document> doc = LoadLocked(call_id, what);
  if (!doc) return zb::Fail(doc.error());
  if (zb::Status st = change(*doc); !st) return st;
  if (zb::Status st = unreadable_.MayWrite(); !st) return zb::Fail(Stage(call_id, "save", what, st.error()));
  StoredDocument stored{.Accounts = std::move(doc->Accounts), .Routes = std::move(doc->Routes)};
  for (domain::ImAccount& a : stored.Accounts) {
    zb::Result<std::string> sealed = vault_->Seal(a.Token);
    if (!sealed) return zb::Fail(Stage(call_id, "save", what, sealed.error()));
    a.Token = std::move(*sealed);
  }
  if (zb::Status st = persist_->Save(name_, stored); !st) return zb::Fail(Stage(call_id, "save", what, st.error()));
  return {};
}

}  // namespace quillnest::im::core
