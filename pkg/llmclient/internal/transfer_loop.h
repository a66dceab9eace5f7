// The transfer loop: one curl multi handle that drives every HTTP exchange of
// the model clients, so that an exchange waiting on its service holds no
// thread. The loop runs as one job on the runner while it has transfers
// (and ends when it has none, so an idle loop costs no thread); it waits in
// one poll over every transfer's socket and is woken for new transfers,
// cancellations and resumed bodies.
//
// What a transfer receives (its headers, each piece of its body, its end)
// is posted to the transfer's own delivery lane, a serial executor on the
// runner: callbacks of one transfer run one at a time, in that order, never
// on the loop itself. A lane that falls behind pauses its transfer's body,
// so a slow consumer slows the service instead of filling memory.
//
// Lifecycle of a TransferLoop: created idle; Start adds a transfer (and
// starts the loop job when none runs); Shutdown (or the destructor) ends
// every transfer in flight with kTransferLoopStopped, waits for the loop job
// and for the callbacks already posted, and refuses later transfers. The
// process-wide loop (Default) is never shut down.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/http.h"
#include "pkg/llmclient/internal/body.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/function.h"
#include "zarvo/base/error.h"

struct sockaddr;

namespace quillnest::llmclient::internal {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with POST only.
  Body body;
  // See FetchRequest::check_connect. Called on the loop job.
  std::function<zarvo::base::Status(const sockaddr*)> check_connect{};
};

// Why a transfer ended when its loop was shut down under it.
extern const zarvo::base::Error& kTransferLoopStopped;  // "llmclient: transfer loop stopped"
// Why a transfer ended when its owner cancelled it without a reason.
extern const zarvo::base::Error& kTransferCanceled;  // "llmclient: transfer canceled"

// What a transfer reports, each on the transfer's delivery lane. Any may be
// empty.
struct TransferHandlers {
  // Once, when the final response's headers are in (status 200 or above),
  // before any body piece.
  std::function<void(int status, Headers headers)> on_headers;
  // Each piece of the body, in order.
  std::function<void(std::string piece)> on_data;
  // Once, last: success at the body's clean end, else why the transfer
  // ended (a transport error that carries a NetError, the response-header
  // deadline, the context's error, a cancellation, the loop's shutdown).
  std::function<void(zarvo::base::Status end)> on_done;
};

// One exchange in the loop. Shared and safe from any thread.
class Transfer {
 public:
  struct State;
  explicit Transfer(std::shared_ptr<State> state);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Ends the transfer at once: the loop removes it and on_done follows with
  // `why`. Nothing when it has ended already.
  void Cancel(zarvo::base::Error why = kTransferCanceled);
  // While held, the loop pauses the body (no more on_data) until Release.
  // For a consumer whose own buffer is full.
  void Hold();
  void Release();
  // Runs `job` on the delivery lane, after every callback posted before it.
  void Post(wendrel::concurrency::Job job);
  // True once on_done has been posted.
  bool Ended() const;

 private:
  std::shared_ptr<State> state_;
};
using TransferPtr = std::shared_ptr<Transfer>;

struct TransferLoopOptions {
  // Body bytes posted to a lane and not yet taken by its on_data beyond
  // which the transfer's body is paused.
  std::size_t max_pending_bytes = 1 << 20;
};

class TransferLoop {
 public:
  explicit TransferLoop(TransferLoopOptions options = {});
  // Shutdown.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Adds a transfer of `request` through `client`'s settings and connection
  // pool. The context bounds the whole exchange: once it ends the transfer
  // is removed and on_done gets the context's error. A loop that was shut
  // down answers with a transfer whose on_done says kTransferLoopStopped.
  TransferPtr Start(const wendrel::concurrency::ContextPtr& ctx, const HttpClient& client, HttpRequest request,
                    TransferHandlers handlers);

  // Ends every transfer in flight with kTransferLoopStopped and waits until
  // the loop job has returned and their callbacks have run (except, from a
  // delivery lane's own job, that lane's). Later Starts are refused. Safe
  // to call more than once.
  void Shutdown();

  // Transfers added and not yet removed from the multi handle.
  std::size_t Active() const;
  // Whether the loop job is running (it ends when no transfer is left).
  bool Running() const;

  // The process-wide loop every model client sends through.
  static TransferLoop& Default();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillnest::llmclient::internal
