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
// them. The backend and the settings live in the core, under its locks
// (core/computeruse_core.h); the wings keep no state of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actor/computeruse/api.h"
#include "pkg/actor/computeruse/core/computeruse_core.h"
#include "pkg/domain/gen/computeruse_part2.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

class ClipboardWing;    // clipboard/clipboard_wing.h
class InteractWing;     // interact/interact_wing.h
class ListingsWing;     // listings/listings_wing.h
class RecognitionWing;  // recognition/recognition_wing.h
class ScreenshotWing;   // screenshot/screenshot_wing.h
class StreamWing;       // stream/stream_wing.h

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

 private:
  // The call table (computeruse_calls.cpp): each row's handler is asked of
  // the wings, the capability report answered here.
  zarvo::base::Status RegisterCalls(const wendrel::actor::ContextPtr& ctx);
  wendrel::actor::Handler HandlerFor(std::string_view call_id);
  domain::ComputerUseCapabilitiesResp HandleCapabilities();

  ComputerUseCore core_;
  // The wings, made by the constructor; each holds a reference to core_.
  std::unique_ptr<ScreenshotWing> screenshot_;
  std::unique_ptr<RecognitionWing> recognition_;
  std::unique_ptr<InteractWing> interact_;
  std::unique_ptr<StreamWing> stream_;
  std::unique_ptr<ClipboardWing> clipboard_;
  std::unique_ptr<ListingsWing> listings_;
};

// Builds a new actor over the configured store and the X11 backend (the
// actor set's factory).
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::computeruse
