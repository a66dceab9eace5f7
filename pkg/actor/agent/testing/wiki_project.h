// A fake project for the tests of plans, goal cards and workflow plans: its
// wiki calls work on the real card store in a temporary folder (cards
// created, replaced, read, their status moved only from the expected one,
// maps made), it takes maps and makes worktrees, and it records what it was
// asked. An agent spawned under it finds it as its parent and as the
// service "project". Its calls are compiled once, in this library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/run/forced_io.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::agent::testing {

struct WikiCardWrite {
  std::string ID;
  std::string Raw;
};
ZARVO_RECORD_DECLARE(WikiCardWrite);
struct WikiWorktreeReq {
  std::string WorkflowMapID;
};
ZARVO_RECORD_DECLARE(WikiWorktreeReq);
struct WikiWorktreeResp {
  std::string WorktreeID;
};
ZARVO_RECORD_DECLARE(WikiWorktreeResp);

class WikiProject {
 public:
  // Registers the calls on the project actor's context and exposes the
  // domain "project".
  zarvo::base::Status Register(const wendrel::actor::ContextPtr& ctx);

  // The card's text, empty when there is none.
  std::string Raw(std::string_view id) {
    zarvo::base::Result<quillnest::cards::CardRecord> r = store_.Get(id);
    return r ? r->Raw : std::string();
  }
  std::string Status(std::string_view id) {
    zarvo::base::Result<quillnest::cards::CardRecord> r = store_.Get(id);
    return r ? r->Status : std::string();
  }
  void Put(std::string id, std::string raw) {
    quillnest::cards::CardRecord r;
    r.Title = std::move(id);
    r.Raw = std::move(raw);
    ASSERT_TRUE(store_.Save(r));
  }
  // A task card in `status` with `body` after its front matter.
  void PutTask(std::string id, std::string status, std::string body) {
    Put(id, "---\nid: " + id + "\ntype: task\nstatus: " + status + "\n---\n\n" + body + "\n");
  }
  // What was asked, as "<call> <id>" (the claim adds its statuses).
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Saw(std::string_view call) {
    const std::vector<std::string> all = Calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  void FailMaps(bool fail) {
    std::lock_guard lock(mu_);
    fail_maps_ = fail;
  }
  wendrel::actor::ContextPtr Context() {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  bool MapsFail() {
    std::lock_guard lock(mu_);
    return fail_maps_;
  }
  // `raw` with its front matter's status line set to `status`.
  static std::string WithStatus(std::string raw, std::string_view from, std::string_view to) {
    const std::string line = "\nstatus: " + std::string(from) + "\n";
    if (std::size_t at = raw.find(line); at != std::string::npos) {
      raw.replace(at, line.size(), "\nstatus: " + std::string(to) + "\n");
    }
    return raw;
  }

  persist::testing::TempDir dir_;
  quillnest::cards::FSCardStore store_{
      dir_ / "wiki", quillnest::cards::FSCardStoreOptions{quillnest::cards::RealCardFileOps(), false}};
  std::mutex mu_;  // guards everything below
  wendrel::actor::ContextPtr ctx_;
  std::vector<std::string> calls_;
  bool fail_maps_ = false;
};

}  // namespace quillnest::agent::testing
