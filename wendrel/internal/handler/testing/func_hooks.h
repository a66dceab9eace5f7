// Call hooks made of plain functions, for tests that run a handler outside
// a cell; each may be empty. They allocate per call, so cells do not use
// them.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "wendrel/internal/handler/run.h"

namespace wendrel::internal::handler {

class FuncHooks final : public CallHooks {
 public:
  using OnCancelFunc = std::function<void(id::CorID cor, CancellableRef target)>;
  using OffCancelFunc = std::function<void(id::CorID cor)>;

  explicit FuncHooks(ReplyFunc reply, OnCancelFunc on_cancel = {}, OffCancelFunc off_cancel = {})
      : reply_(std::move(reply)), on_cancel_(std::move(on_cancel)), off_cancel_(std::move(off_cancel)) {}

  void Reply(const actor::RefPtr&, id::CorID, std::string_view, message::Frame&& frame) override {
    if (reply_) reply_(std::move(frame));
  }
  void OnCancel(const InvokeEnv& env, CancellableRef target) override {
    if (on_cancel_) on_cancel_(env.Frame.CorID, std::move(target));
  }
  void OffCancel(const InvokeEnv& env) override {
    if (off_cancel_) off_cancel_(env.Frame.CorID);
  }

 private:
  const ReplyFunc reply_;
  const OnCancelFunc on_cancel_;
  const OffCancelFunc off_cancel_;
};

}  // namespace wendrel::internal::handler
