// The configuration and UI-state records: reads, snapshots, updates, the
// one-time migration of older state, the default root, the no-git mode and
// the default extra bundles.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/actor/project/core/git_run.h"
#include "pkg/actor/project/core/core.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

std::string ConfigDoc(const std::string& id) { return id + std::string(kConfigDocSuffix); }
std::string UIStateDoc(const std::string& id) { return id + std::string(kUIStateDocSuffix); }

}  // namespace

void Core::OpenRecords() {
  config_doc_ = std::make_unique<persist::document::Stored<ConfigCard>>(std::string(kTypeName), persist_store_,
                                                                        ConfigDoc(actor_id_));
  ui_state_doc_ = std::make_unique<persist::document::Stored<UIStateCard>>(std::string(kTypeName), persist_store_,
                                                                           UIStateDoc(actor_id_));
  legacy_doc_ =
      std::make_unique<persist::document::Stored<PersistState>>(std::string(kTypeName), persist_store_, actor_id_);
}

std::optional<Error> Core::UnreadableRecord() const {
  if (config_doc_) {
    if (std::optional<Error> cause = config_doc_->Unreadable()) return cause;
  }
  if (legacy_doc_) {
    if (std::optional<Error> cause = legacy_doc_->Unreadable()) return cause;
  }
  return ui_state_doc_ ? ui_state_doc_->Unreadable() : std::nullopt;
}

Result<ConfigCard> Core::ReadConfigCard() {
  ConfigCard card;
  if (!config_doc_) return card;
  if (config_doc_->Load(card) == persist::document::Outcome::kUnreadable) return zb::Fail(*config_doc_->Unreadable());
  return card;
}

Result<ConfigCard> Core::ConfigSnapshot() {
  std::shared_lock lk(config_mu_);
  // The record is loaded fresh on every read, so the copy handed out shares
  // nothing with another caller's.
  return ReadConfigCard();
}

Status Core::UpdateConfigCard(const std::function<void(ConfigCard&)>& mutate) {
  std::unique_lock lk(config_mu_);
  Result<ConfigCard> card = ReadConfigCard();
  if (!card) return zb::Fail(card.error());
  mutate(*card);
  if (!config_doc_) return {};
  return config_doc_->Save(*card);
}

Result<UIStateCard> Core::ReadUIStateCard() {
  UIStateCard card;
  if (!ui_state_doc_) return card;
  if (ui_state_doc_->Load(card) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*ui_state_doc_->Unreadable());
  }
  return card;
}

Result<std::vector<std::string>> Core::OpenCardsSnapshot() {
  std::shared_lock lk(ui_state_mu_);
  Result<UIStateCard> card = ReadUIStateCard();
  if (!card) return zb::Fail(card.error());
  return std::move(card->OpenCards);
}

Result<std::vector<std::string>> Core::StarredSnapshot() {
  std::shared_lock lk(ui_state_mu_);
  Result<UIStateCard> card = ReadUIStateCard();
  if (!card) return zb::Fail(card.error());
  return std::move(card->Starred);
}

Status Core::UpdateOpenCards(const std::function<void(std::vector<std::string>&)>& mutate) {
  std::unique_lock lk(ui_state_mu_);
  Result<UIStateCard> card = ReadUIStateCard();
  if (!card) return zb::Fail(card.error());
  mutate(card->OpenCards);
  if (!ui_state_doc_) return {};
  return ui_state_doc_->Save(*card);
}

Status Core::UpdateStarred(const std::function<void(std::vector<std::string>&)>& mutate) {
  std::unique_lock lk(ui_state_mu_);
  Result<UIStateCard> card = ReadUIStateCard();
  if (!card) return zb::Fail(card.error());
  mutate(card->Starred);
  if (!ui_state_doc_) return {};
  return ui_state_doc_->Save(*card);
}

Status Core::EnsureConfigCardSeed() {
  Result<ConfigCard> card = ReadConfigCard();
  if (!card) return zb::Fail(card.error());
  if (!config_doc_ || !card->Roots.empty() || initial_path_.empty()) return {};
  // The folder exactly as the workspace gave it: the record keeps what the
  // user mounted, and readers normalise.
  card->Roots = {domain::RootDirEntry{std::string(kDefaultRootName), initial_path_}};
  return config_doc_->Save(*card);
}

Status Core::MigrateLegacyStateCards() {
  if (!config_doc_ || !ui_state_doc_ || !legacy_doc_) return {};
  // The configuration part. A record (or the older state it migrates from)
  // that cannot be read is the cause, and nothing migrates over it.
  {
    ConfigCard probe;
    const persist::document::Outcome got = config_doc_->Load(probe);
    if (got == persist::document::Outcome::kUnreadable) return zb::Fail(*config_doc_->Unreadable());
    if (got == persist::document::Outcome::kAbsent) {
      ConfigCard card;
      PersistState legacy;
      const persist::document::Outcome old = legacy_doc_->Load(legacy);
      if (old == persist::document::Outcome::kUnreadable) return zb::Fail(*legacy_doc_->Unreadable());
      if (old == persist::document::Outcome::kLoaded) {
        if (legacy.Roots) card.Roots = *legacy.Roots;
        card.MountedCardRefs = legacy.MountedCardRefs;
        card.NoGitMode = legacy.NoGitMode;
      }
      if (card.Roots.empty()) {
        Result<std::optional<std::string>> text = ReadOptionalFile(StatePath());
        if (!text) return zb::Fail(WrapError(msg::kReadLegacyState, text.error()));
        if (*text) {
          PersistState state;
          std::vector<domain::RootDirEntry> bare;
          if (zarvo::transport::UnmarshalJSON(**text, state) && state.Roots) {
            card.Roots = *state.Roots;
            card.NoGitMode = state.NoGitMode;
          } else if (zarvo::transport::UnmarshalJSON(**text, bare)) {
            card.Roots = std::move(bare);
          }
        }
      }
      Result<std::optional<std::string>> prot = ReadOptionalFile(ProtectedFilesPath());
      if (!prot) return zb::Fail(WrapError(msg::kReadLegacyProtected, prot.error()));
      if (*prot) {
        std::vector<std::string> paths;
        if (zarvo::transport::UnmarshalJSON(**prot, paths)) {
          for (std::string& p : paths) p = CleanPath(p);
          card.ProtectedFiles = std::move(paths);
        }
      }
      if (!card.Roots.empty() || !card.MountedCardRefs.empty() || !card.ProtectedFiles.empty() || card.NoGitMode) {
        if (Status sv = config_doc_->Save(card); !sv) return sv;
      }
    }
  }
  // The UI-state part.
  UIStateCard probe;
  const persist::document::Outcome got = ui_state_doc_->Load(probe);
  if (got == persist::document::Outcome::kUnreadable) return zb::Fail(*ui_state_doc_->Unreadable());
  if (got == persist::document::Outcome::kLoaded) return {};
  Result<std::optional<std::string>> text = ReadOptionalFile(OpenCardsPath());
  if (!text) return zb::Fail(WrapError(msg::kReadLegacyOpenCards, text.error()));
  if (!*text) return {};
  std::vector<std::string> open;
  if (Status ps = zarvo::transport::UnmarshalJSON(**text, open); !ps) {
    return zb::Fail(WrapError(msg::kParseLegacyOpenCards, ps.error()));
  }
  if (open.empty()) return {};
  UIStateCard card;
  card.OpenCards = std::move(open);
  return ui_state_doc_->Save(card);
}

bool Core::NoGitMode() {
  Result<ConfigCard> card = ConfigSnapshot();
  return card && card->NoGitMode;
}

std::vector<std::string> MergeExtraBundleIDs(const std::vector<std::string>& defaults,
                                             const std::vector<std::string>& requested) {
  if (defaults.empty()) return requested;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&defaults, &requested}) {
    for (const std::string& id : *list) {
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

}  // namespace quillnest::project
