// The in-process plug-ins' C callback: a libffi closure per plug-in over
// the callback server.
#include "pkg/actor/pluginhost/bridge/callback.h"

#include <ffi.h>

#include <cstring>
#include <exception>

#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::pluginhost::bridge {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kLogDispatchPanic = "pluginhost: host bridge dispatch panic";

// What one closure needs; allocated once per callback and kept until the
// process exits, like the closure itself.
struct Binding {
  // libffi keeps pointers to the cif and its argument array instead of copying them, so both must
  // live as long as the closure can be called.
  ffi_cif cif;
  ffi_type* args[4];
  // This reference keeps the server, and through it the bridge, alive for late calls.
  std::shared_ptr<CallbackServer> server;
};

// libffi passes the address of each argument, not its value, hence the extra dereference on every
// one.
void Trampoline(ffi_cif*, void* ret, void** args, void* user) {
  auto* b = static_cast<Binding*>(user);
  const char* call_id = *static_cast<const char**>(args[0]);
  const char* req = *static_cast<const char**>(args[1]);
  char* out = *static_cast<char**>(args[2]);
  const std::int32_t out_len = *static_cast<std::int32_t*>(args[3]);
  // libffi widens an integer result to a full register.
  *static_cast<ffi_arg*>(ret) = static_cast<ffi_arg>(b->server->Serve(call_id, req, out, out_len));
}

}  // namespace

CallbackServer::CallbackServer(std::shared_ptr<HostBridge> bridge, std::shared_ptr<wendrel::actor::Logger> logger)
    : bridge_(std::move(bridge)), logger_(std::move(logger)) {}

std::string CallbackServer::DispatchPayload(std::string_view call_id, std::string_view req) {
  zb::Result<std::string> r;
  try {
    // The C callback carries no caller information, so the context is empty: no agent, no
    // workspace, deadline 0.
    r = bridge_->DispatchContext(bridge::DispatchContext{}, call_id, req);
  } catch (...) {
    // Nothing may be thrown past this point: the frames above belong to libffi and the plug-in's C
    // code, which cannot unwind a C++ exception.
    const std::string what = wc::DescribePanic(std::current_exception());
    if (logger_) {
      logger_->Error(kLogDispatchPanic,
                     {"callID", std::string(call_id), "panic", what, "stack", zarvo::diagnostics::CurrentStack()});
    }
    r = zb::Fail(zb::Errorf("pluginhost: host call {} panicked: {}", zb::Quote(call_id), what));
  }
  if (!r) return HostErrorEnvelope(r.error().Text());
  if (r->empty()) return std::string(kEmptyReply);
  return std::move(*r);
}

std::int32_t CallbackServer::Serve(const char* call_id_p, const char* req_p, char* out, std::int32_t out_len) {
  // A string_view must not be built from a null pointer, so null is mapped to an empty view first.
  const std::string_view call_id = call_id_p ? std::string_view(call_id_p) : std::string_view();
  const std::string_view req = req_p ? std::string_view(req_p) : std::string_view();
  const std::thread::id self = std::this_thread::get_id();
  std::string reply;
  bool have = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = kept_.find(self); it != kept_.end()) {
      if (it->second.call_id == call_id && it->second.req == req) {
        reply = std::move(it->second.reply);
        have = true;
      }
      // Erased on a mismatch too: any other call from this thread gives up the kept reply, so at
      // most one is held per thread.
      kept_.erase(it);
    }
  }
  if (!have) reply = DispatchPayload(call_id, req);
  // One byte more is needed than the reply has: "{}" fits when out_len is 3 and returns 2, while
  // out_len 2 gives -1. The negative test comes first, because the cast would turn a negative
  // length into a huge size.
  if (out == nullptr || out_len < 0 || static_cast<std::size_t>(out_len) < reply.size() + 1) {
    std::lock_guard lk(mu_);
    // A retry that is still too small lands here again and puts the same reply back, so the buffer
    // can grow in several steps.
    kept_[self] = Kept{std::string(call_id), std::string(req), std::move(reply)};
    return -1;
  }
  std::memcpy(out, reply.data(), reply.size());
  out[reply.size()] = '\0';
  // Cannot overflow: the check above made the size smaller than out_len, itself an int32.
  return static_cast<std::int32_t>(reply.size());
}

zb::Result<HostInvokeFn> MakeCallback(std::shared_ptr<CallbackServer> server) {
  void* code = nullptr;
  // Yields two addresses for one closure: the returned one is written to and freed, while `code`
  // is the one that may be called.
  auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
  if (closure == nullptr) return zb::Fail(std::string("pluginhost: host bridge callback: out of closures"));
  // Neither is ever freed: the library may call the pointer until exit.
  auto* b = new Binding{};
  b->server = std::move(server);
  b->args[0] = &ffi_type_pointer;
  b->args[1] = &ffi_type_pointer;
  b->args[2] = &ffi_type_pointer;
  b->args[3] = &ffi_type_sint32;
  // The cif must be prepared first, since the closure is built from it. `b` is handed over as the
  // user data that Trampoline casts back.
  if (ffi_prep_cif(&b->cif, FFI_DEFAULT_ABI, 4, &ffi_type_sint32, b->args) != FFI_OK ||
      ffi_prep_closure_loc(closure, &b->cif, Trampoline, b, code) != FFI_OK) {
    // The pointer has not been given out yet, so here both can still be released.
    ffi_closure_free(closure);
    delete b;
    return zb::Fail(std::string("pluginhost: host bridge callback: cannot prepare the closure"));
  }
  return reinterpret_cast<HostInvokeFn>(code);
}

}  // namespace quillnest::pluginhost::bridge
