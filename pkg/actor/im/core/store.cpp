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

ZARVO_RECORD_DEFINE(StoredDocument, "im", ZARVO_FIELD(Accounts, "Accounts", R"(json:"Accounts")"),
                    ZARVO_FIELD(Routes, "Routes", R"(json:"Routes")"));

namespace {

zb::Error Stage(std::string_view call_id, std::string_view stage, std::string_view what, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {} {}: {}", call_id, stage, what, cause.Text());
}

}  // namespace

Store::Store(std::shared_ptr<persist::Persist> persist, std::shared_ptr<vault::KeyVault> vault, std::string name)
    : document_("im", std::move(persist), std::move(name), std::move(vault), [](StoredDocument& d) {
        std::vector<std::string*> tokens;
        for (domain::ImAccount& a : d.Accounts) tokens.push_back(&a.Token);
        return tokens;
      }) {}

std::optional<zb::Error> Store::Unreadable() {
  std::lock_guard lk(mu_);
  return document_.Unreadable();
}

zb::Result<Document> Store::Load(std::string_view call_id, std::string_view what) {
  std::lock_guard lk(mu_);
  return LoadLocked(call_id, what);
}

zb::Result<Document> Store::LoadLocked(std::string_view call_id, std::string_view what) {
  StoredDocument stored;
  if (document_.Load(stored) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(Stage(call_id, "load", what, *document_.Unreadable()));
  }
  return Document{.Accounts = std::move(stored.Accounts), .Routes = ConvergeRoutes(stored.Routes)};
}

zb::Status Store::Update(std::string_view call_id, std::string_view what,
                         const std::function<zb::Status(Document&)>& change) {
  std::lock_guard lk(mu_);
  zb::Result<Document> doc = LoadLocked(call_id, what);
  if (!doc) return zb::Fail(doc.error());
  if (zb::Status st = change(*doc); !st) return st;
  const StoredDocument stored{.Accounts = std::move(doc->Accounts), .Routes = std::move(doc->Routes)};
  if (zb::Status st = document_.Save(stored); !st) return zb::Fail(Stage(call_id, "save", what, st.error()));
  return {};
}

}  // namespace quillnest::im::core
