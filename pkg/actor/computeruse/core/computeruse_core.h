// The computer-use core: what every concern of the service shares. The
// actor's id and its store, the recognition settings document, and the one
// capture backend, made by the first call that needs it. The shell builds
// it first and every wing holds a reference to it.
//
// Locks: `mu_` guards only the backend reference; it is never held while a
// caller uses the backend, which accepts concurrent callers. `state_mu_`
// guards the settings, which the runtime may save from any thread. Where
// both are held, `mu_` is taken first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::computeruse {

namespace internal::capture {
class Capturer;  // pkg/actor/computeruse/internal/capture/capture.h
}

// The persisted recognition settings.
struct OcrSnapshot {
  std::string ModelDir;
  std::string LastSetupStatus;
  std::string LastSetupAt;
  std::vector<std::string> LastSetupFiles;
  bool PaddleAvailable = false;
  bool TesseractAvailable = false;
};
ZARVO_RECORD_DECLARE(OcrSnapshot);

// Makes a capture backend; each call a new one.
using BackendFactory = std::function<zarvo::base::Result<std::unique_ptr<internal::capture::Capturer>>()>;

class ComputerUseCore {
 public:
  // `opened`: a store to use instead of opening `store` (tests); `backend`:
  // the backend's constructor, the capture package's registered one when
  // empty.
  ComputerUseCore(persist::PersistConfig store, std::shared_ptr<persist::Persist> opened, BackendFactory backend);
  ~ComputerUseCore();

  // Fixes the id the settings document is named by; called once, before
  // any load or save.
  void SetActorID(std::string id) { actor_id_ = std::move(id); }
  const std::string& ActorID() const { return actor_id_; }

  // Opens the store once.
  zarvo::base::Status OpenStore();
  // Reads the settings document (a missing one is the empty settings);
  // fails with the cause naming the file when it cannot be read, and then
  // nothing is written over it.
  zarvo::base::Status Load();
  // Writes the settings document; refused before the first load.
  zarvo::base::Status Save();
  // Whether the first load found the document unreadable.
  bool Unreadable() const { return doc_ && doc_->Unreadable(); }

  // A copy of the settings.
  OcrSnapshot Settings();
  // Changes the settings under their lock; `change` must not call back
  // into the core.
  void ChangeSettings(const std::function<void(OcrSnapshot&)>& change);

  // The shared backend, made on first use ("computeruse: init capturer: %w").
  zarvo::base::Result<std::shared_ptr<internal::capture::Capturer>> Capturer();
  // Closes the backend if one was made and lets it go; the close's result.
  zarvo::base::Status CloseBackend();
  // Lets the backend go without closing it (after a close that threw).
  void DropBackend();

 private:
  const persist::PersistConfig store_config_;
  const BackendFactory backend_factory_;
  std::shared_ptr<persist::Persist> store_;  // set by the first OpenStore, on the owner lane, then read only
  std::string actor_id_;                     // set in OnInit, then read only
  // The settings document; made by the first Load, on the owner lane, then
  // read only (its saves are safe from any thread).
  std::unique_ptr<persist::document::Stored<OcrSnapshot>> doc_;

  std::mutex state_mu_;
  OcrSnapshot settings_;  // guarded by state_mu_

  std::mutex mu_;
  std::shared_ptr<internal::capture::Capturer> cap_;  // guarded by mu_
};

}  // namespace quillnest::computeruse
