// The usage statistics actor as the program runs it, for tests: a container
// whose root spawns the real actor on a given store (and clock), with calls
// sent as an outside caller of a given role, and every "aistats" log line
// kept. Also a store wrapper that notes deletions and refuses the saves of
// names under a chosen prefix, as a full disk would.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aistats/rollup/round.h"
#include "pkg/persist/persist.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::app::testing {
struct Booted;
}

namespace quillnest::aistats::testing {

// Forwards to a store that lists; notes every deleted name and refuses
// saves (or deletions) of names that begin with the refused prefix (none:
// all pass). It
// scans by prefix exactly when the store it wraps does (see Watch).
class WatchedStore : public persist::Persist, public persist::Saver, public persist::Lister, public persist::Closer {
 public:
  explicit WatchedStore(std::shared_ptr<persist::Persist> inner);
  using persist::Persist::Load;
  using persist::Persist::Save;
  Status Delete(std::string_view name) override;
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override;
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override;
  Status SaveAll(const std::vector<persist::Doc>& docs) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Close() override;

  void Refuse(std::optional<std::string> prefix);
  // Refuses deletions of names under the prefix (none: all pass).
  void RefuseDeletes(std::optional<std::string> prefix);
  std::vector<std::string> Deleted() const;
  // Whether a document of that name exists.
  bool Has(std::string_view name);

 protected:
  const std::shared_ptr<persist::Persist> inner_;

 private:
  Status Refused(std::string_view name) const;
  mutable std::mutex mu_;
  std::optional<std::string> refuse_;          // guarded by mu_
  std::optional<std::string> refuse_deletes_;  // guarded by mu_
  std::vector<std::string> deleted_;           // guarded by mu_
};

// A WatchedStore over `inner`, offering prefix scans when `inner` does.
std::shared_ptr<WatchedStore> Watch(std::shared_ptr<persist::Persist> inner);

struct HarnessSetup {
  std::shared_ptr<persist::Persist> store;
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock;  // none: the real clock
  std::string root;                                                 // the statistics folder to migrate
};

class Harness {
 public:
  explicit Harness(HarnessSetup setup);
  ~Harness();

  // The call's error text, "ok" on success.
  std::string Call(std::string_view call_id, const zarvo::schema::Any& payload, std::string_view role = "");
  std::string Record(const domain::AIStatsRecord& record);
  // One retention round asked for by a caller of `role`; the error text on
  // failure. Rounds run one after another, so the answer also means the
  // round the actor ran at start has ended.
  Result<AIStatsRollupResp> Rollup(const AIStatsRollupReq& req, std::string_view role = "admin");

  Actor& actor();
  std::vector<std::string> Logged() const;
  Status Stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  std::shared_ptr<wendrel::actor::Ref> stats_;
};

}  // namespace quillnest::aistats::testing
