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
#include "pkg/persist/errors.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

std::string ConfigDoc(const std::string& id) { return id + std::string(kConfigDocSuffix); }
std::string UIStateDoc(const std::string& id) { return id + std::string(kUIStateDocSuffix); }

}  // namespace

Result<ConfigCard> Core::ReadConfigCard() {
  ConfigCard card;
  if (!persist_store_) return card;
  if (Status st = persist::LoadOrZero(*persist_store_, ConfigDoc(actor_id_), card); !st) {
    return zb::Fail(WrapError(msg::kLoadConfigCard, st.error()));
  }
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
  if (!persist_store_) return {};
  return persist_store_->Save(ConfigDoc(actor_id_), *card);
}

Result<UIStateCard> Core::ReadUIStateCard() {
  UIStateCard card;
  if (!persist_store_) return card;
  if (Status st = persist::LoadOrZero(*persist_store_, UIStateDoc(actor_id_), card); !st) {
    return zb::Fail(WrapError(msg::kLoadUIStateCard, st.error()));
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
  if (!persist_store_) return {};
  return persist_store_->Save(UIStateDoc(actor_id_), *card);
}

Status Core::UpdateStarred(const std::function<void(std::vector<std::string>&)>& mutate) {
  std::unique_lock lk(ui_state_mu_);
  Result<UIStateCard> card = ReadUIStateCard();
  if (!card) return zb::Fail(card.error());
  mutate(card->Starred);
  if (!persist_store_) return {};
  return persist_store_->Save(UIStateDoc(actor_id_), *card);
}

Status Core::EnsureConfigCardSeed() {
  Result<ConfigCard> card = ReadConfigCard();
  if (!card) return zb::Fail(card.error());
  if (!persist_store_ || !card->Roots.empty() || initial_path_.empty()) return {};
  // The folder exactly as the workspace gave it: the record keeps what the
  // user mounted, and readers normalise.
  card->Roots = {domain::RootDirEntry{std::string(kDefaultRootName), initial_path_}};
  return persist_store_->Save(ConfigDoc(actor_id_), *card);
}

Status Core::MigrateLegacyStateCards() {
  if (!persist_store_) return {};
  // The configuration part.
  {
    ConfigCard probe;
    Status st = persist_store_->Load(ConfigDoc(actor_id_), probe);
    if (!st && !st.error().Is(persist::ErrStateNotExist)) return zb::Fail(WrapError(msg::kProbeConfig, st.error()));
    if (!st) {
      ConfigCard card;
      PersistState legacy;
      if (Status ls = persist_store_->Load(actor_id_, legacy); ls) {
        if (legacy.Roots) card.Roots = *legacy.Roots;
        card.MountedCardRefs = legacy.MountedCardRefs;
        card.NoGitMode = legacy.NoGitMode;
      } else if (!ls.error().Is(persist::ErrStateNotExist)) {
        return zb::Fail(WrapError(msg::kLoadLegacyState, ls.error()));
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
        if (Status sv = persist_store_->Save(ConfigDoc(actor_id_), card); !sv) return sv;
      }
    }
  }
  // The UI-state part.
  UIStateCard probe;
  Status st = persist_store_->Load(UIStateDoc(actor_id_), probe);
  if (st) return {};
  if (!st.error().Is(persist::ErrStateNotExist)) return zb::Fail(WrapError(msg::kProbeUIState, st.error()));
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
  return persist_store_->Save(UIStateDoc(actor_id_), card);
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
