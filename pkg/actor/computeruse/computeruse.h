// The computer-use service: agents see and drive the desktop of the machine
// the program runs on (screenshots, input, windows, elements, clipboard,
// listings and text recognition), published as the global service
// "computeruse".
//
// Guarantees:
//   - every operation goes through one capture backend, made by the first
//     call that needs it and closed when the actor stops; a failed creation
//     is tried again by the next call, and "computeruse.capabilities" still
//     answers, saying why the backend is missing;
//   - the invasive calls (input, continuous capture, clipboard reads and
//     writes) are internal and registered "irreversible", so the permission
//     layer asks before an agent's call runs; each names its scope in its
//     description and in the capability report;
//   - an exception thrown inside a handler is logged with its stack and
//     becomes the call's error; the actor keeps serving;
//   - the recognition settings (the model folder of the last set-up) are
//     stored as one document named by the actor's id and applied at start.
//
// Concurrency: stateful calls run one at a time on the owner lane (the
// set-up on a lane of its own); stateless calls and streams run beside
// them. `mu_` guards only the backend reference: it is never held while a
// handler uses the backend, which accepts concurrent callers. `state_mu_`
// guards the settings, which the runtime may save from any thread; where
// both are held, `mu_` is taken first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/computeruse/api.h"
#include "pkg/domain/gen/computeruse_part1.h"
#include "pkg/domain/gen/computeruse_part2.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

namespace internal::capture {
class Capturer;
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

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // An open store to use instead (tests); `store` is then not read.
  std::shared_ptr<persist::Persist> opened;
  // The backend's constructor; empty: the capture package's registered one.
  BackendFactory backend;
};

// The store "computeruse" of the configured backend under the actors' data
// folder, and the X11 backend.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return "computeruse"; }
  // Opens the store, loads the settings (a failed load is logged) and
  // hands the stored model folder to the recogniser.
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the set-up lane, the calls and the service; makes no backend.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Closes the backend if one was made and saves the settings.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // Reads the settings document (a missing one is the empty settings).
  zarvo::base::Status Load() override;
  // Writes the settings document.
  zarvo::base::Status Save() override;

  // The shared backend, made on first use ("computeruse: init capturer: %w").
  zarvo::base::Result<std::shared_ptr<internal::capture::Capturer>> Capturer();

 private:
  zarvo::base::Status OpenStore();
  zarvo::base::Status RegisterCalls(const wendrel::actor::ContextPtr& ctx);

  zarvo::base::Result<domain::ComputerUseScreenshotResp> HandleScreenshot(
      const domain::ComputerUseScreenshotReq& req);
  zarvo::base::Result<domain::ComputerUseInteractResp> HandleInteract(const wendrel::actor::ContextPtr& ctx,
                                                                      const domain::ComputerUseInteractReq& req);
  domain::ComputerUseCapabilitiesResp HandleCapabilities();
  zarvo::base::Result<domain::ComputerUseWindowsResp> HandleListWindows(const domain::ComputerUseListWindowsReq& req);
  zarvo::base::Result<domain::ComputerUseDisplaysResp> HandleListDisplays();
  zarvo::base::Result<domain::ComputerUseProcessesResp> HandleListProcesses(
      const domain::ComputerUseListProcessesReq& req);
  zarvo::base::Result<domain::ComputerUseWindowInfoDetailed> HandleGetWindowInfo(
      const domain::ComputerUseGetWindowInfoReq& req);
  zarvo::base::Result<domain::ComputerUseCursorPosResp> HandleCursorPosition();
  zarvo::base::Result<domain::ComputerUseListElementsResp> HandleListElements(
      const domain::ComputerUseListElementsReq& req);
  zarvo::base::Result<domain::ComputerUseOcrResp> HandleOcr(const domain::ComputerUseOcrReq& req);
  zarvo::base::Result<domain::ComputerUseSetupOcrResp> HandleSetupOcr(const wendrel::actor::ContextPtr& ctx,
                                                                      const domain::ComputerUseSetupOcrReq& req);
  zarvo::base::Status HandleStream(const wendrel::actor::PureContextPtr& ctx, const domain::ComputerUseStreamReq& req,
                                   const wendrel::actor::EmitterPtr& out);
  zarvo::base::Result<domain::ComputerUseClipboardGetResp> HandleClipboardGet();
  zarvo::base::Result<domain::ComputerUseClipboardSetResp> HandleClipboardSet(
      const domain::ComputerUseClipboardSetReq& req);
  zarvo::base::Result<domain::ComputerUseClipboardRichGetResp> HandleClipboardGetRich();
  zarvo::base::Result<domain::ComputerUseClipboardRichSetResp> HandleClipboardSetRich(
      const domain::ComputerUseClipboardRichSetReq& req);

  const Options options_;
  std::shared_ptr<persist::Persist> store_;  // set in OnInit, then read only
  std::string actor_id_;                     // set in OnInit, then read only

  std::mutex state_mu_;
  OcrSnapshot ocr_state_;  // guarded by state_mu_

  std::mutex mu_;
  std::shared_ptr<internal::capture::Capturer> cap_;  // guarded by mu_
};

// Builds a new actor over the configured store and the X11 backend (the
// actor set's factory).
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::computeruse
