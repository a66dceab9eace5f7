// The computer-use core: the settings document and the shared backend.
#include "pkg/actor/computeruse/core/computeruse_core.h"

#include <utility>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse {

ZARVO_RECORD_DEFINE(OcrSnapshot, "computeruse", ZARVO_FIELD(ModelDir, "ModelDir", R"(json:"modelDir,omitempty")"),
                    ZARVO_FIELD(LastSetupStatus, "LastSetupStatus", R"(json:"lastSetupStatus,omitempty")"),
                    ZARVO_FIELD(LastSetupAt, "LastSetupAt", R"(json:"lastSetupAt,omitempty")"),
                    ZARVO_FIELD(LastSetupFiles, "LastSetupFiles", R"(json:"lastSetupFiles,omitempty")"),
                    ZARVO_FIELD(PaddleAvailable, "PaddleAvailable", R"(json:"paddleAvailable")"),
                    ZARVO_FIELD(TesseractAvailable, "TesseractAvailable", R"(json:"tesseractAvailable")"));

namespace zb = zarvo::base;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

ComputerUseCore::ComputerUseCore(persist::PersistConfig store, std::shared_ptr<persist::Persist> opened,
                                 BackendFactory backend)
    : store_config_(std::move(store)), backend_factory_(std::move(backend)), store_(std::move(opened)) {}

ComputerUseCore::~ComputerUseCore() = default;

Status ComputerUseCore::OpenStore() {
  if (store_) return {};
  Result<std::shared_ptr<persist::Persist>> opened = persist::New(store_config_);
  if (!opened) return zb::Fail(opened.error());
  store_ = std::move(*opened);
  return {};
}

Status ComputerUseCore::Load() {
  if (Status st = OpenStore(); !st) return st;
  if (!doc_) doc_ = std::make_unique<persist::document::Stored<OcrSnapshot>>("computeruse", store_, actor_id_);
  OcrSnapshot fresh;
  if (doc_->Load(fresh) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc_->Unreadable());
  std::lock_guard lk(state_mu_);
  settings_ = std::move(fresh);
  return {};
}

Status ComputerUseCore::Save() {
  if (!doc_) return zb::Fail("computeruse: the settings are not saved before they are read");
  return doc_->Save(Settings());
}

OcrSnapshot ComputerUseCore::Settings() {
  std::lock_guard lk(state_mu_);
  return settings_;
}

void ComputerUseCore::ChangeSettings(const std::function<void(OcrSnapshot&)>& change) {
  std::lock_guard lk(state_mu_);
  change(settings_);
}

Result<std::shared_ptr<cap::Capturer>> ComputerUseCore::Capturer() {
  std::lock_guard lk(mu_);
  if (cap_) return cap_;
  Result<std::unique_ptr<cap::Capturer>> made = backend_factory_ ? backend_factory_() : cap::New();
  if (!made) return zb::Fail(zb::Wrapf(made.error(), "computeruse: init capturer: {}", made.error().Text()));
  cap_ = std::shared_ptr<cap::Capturer>(std::move(*made));
  return cap_;
}

Status ComputerUseCore::CloseBackend() {
  std::lock_guard lk(mu_);
  if (!cap_) return {};
  Status result = cap_->Close();
  cap_.reset();
  return result;
}

void ComputerUseCore::DropBackend() {
  std::lock_guard lk(mu_);
  cap_.reset();
}

}  // namespace quillnest::computeruse
