// A store over another that refuses every save while its switch is set, with
// the given error text, as a full or read-only disk does; loads and deletes
// pass through. Given `pass_first`, that many saves still go through once
// the switch is set (a disk that fills up during a call). For tests that
// show a refused save is reported, not lost.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/persist/persist.h"

namespace quillnest::persist::testing {

class RefusingStore final : public Persist {
 public:
  RefusingStore(std::shared_ptr<Persist> inner, std::shared_ptr<const std::atomic<bool>> refuse, std::string text,
                int pass_first = 0)
      : inner_(std::move(inner)), refuse_(std::move(refuse)), text_(std::move(text)), pass_(pass_first) {}

  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view name, ValueRef target) override { return inner_->Load(name, target); }
  Status Save(std::string_view name, ConstValueRef value) override {
    if (refuse_->load() && pass_.fetch_sub(1) <= 0) return zarvo::base::Fail(zarvo::base::Error(text_));
    return inner_->Save(name, value);
  }

 private:
  const std::shared_ptr<Persist> inner_;
  const std::shared_ptr<const std::atomic<bool>> refuse_;
  const std::string text_;
  std::atomic<int> pass_;  // the saves still let through once refusing
};

}  // namespace quillnest::persist::testing
