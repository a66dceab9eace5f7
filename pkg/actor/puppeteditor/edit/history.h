// The puppet document with its immutable revision history and the texture
// assets staged for review. Every change
// appends one revision and keeps a full snapshot of the document as it
// stood right after it; the log is never shortened or rewritten.
// Not thread-safe: the owning actor guards it with its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/puppeteditor/edit/commands.h"
#include "pkg/domain/gen/puppet.h"
#include "zarvo/base/error.h"

namespace quillnest::puppeteditor::edit {

// A kind prefix, "_", and 16 lowercase hexadecimal digits from a
// cryptographically secure source.
std::string NewID(std::string_view prefix);

// The current local time as RFC 3339 text with nanoseconds.
std::string NowText();

// What an edit under a request id produced, so a repeat answers the same.
struct Remembered {
  std::string revision_id;
  std::string detail;
  std::vector<std::string> affected_guids;
};

// The answer of a revert: the document as restored and the revision that
// recorded it (the head when nothing needed to change).
struct RevertResult {
  domain::PuppetDocument document;
  domain::PuppetRevision revision;
  std::string detail;
};

struct History {
  domain::PuppetDocument document;
  std::vector<domain::PuppetRevision> revisions;            // oldest first
  std::map<std::string, domain::PuppetDocument> snapshots;  // by revision Id
  std::map<std::string, Remembered> processed;              // by request id
  std::vector<domain::PuppetStagedAsset> assets;            // staging order, never pruned

  // A fresh history: an "Untitled" document with a root group node and one
  // "init" revision by "system" at Sequence 0, with its snapshot.
  static History Seed();

  // Appends a revision for the current document: Sequence one past the
  // last, parent the last revision, and a snapshot of the document.
  const domain::PuppetRevision& Append(std::string_view kind, std::string_view author, std::string_view audit_source,
                                       std::string_view summary, std::vector<std::string> affected_guids);

  // The edit path for node commands: a repeated RequestId answers from what
  // was remembered before anything is checked; a refused command answers
  // Applied false with the refusal as Detail and changes nothing; an applied
  // one appends a revision and is remembered under its RequestId.
  // generate_node_mesh runs `generate` while the command is built.
  domain::PuppetEditResp Edit(std::string_view author, std::string_view audit_source,
                              const domain::PuppetEditCommand& command, const MeshGenerator& generate = {});

  // Restores the document as it stood right after `revision_id`, recorded
  // as a new "revert_to" revision; the counter keeps counting from the
  // head. Undo is a revert to the head's parent, redo a revert to a later
  // revision, which stays because nothing is ever removed. A target whose
  // content equals the current one appends nothing.
  zarvo::base::Result<RevertResult> RevertTo(std::string_view revision_id, std::string_view author,
                                             std::string_view audit_source);

  // The revert of an agent, remembered under "revert:" + request_id: a
  // repeat answers the first result (the document as it stood right after
  // the remembered revision) without reverting again. `remembered` tells
  // whether a new entry was stored.
  zarvo::base::Result<RevertResult> AgentRevertTo(std::string_view request_id, std::string_view revision_id,
                                                  std::string_view author, std::string_view audit_source,
                                                  bool& remembered);

  // The newest `limit` revisions in log order; all of them when limit <= 0.
  std::vector<domain::PuppetRevision> Tail(std::int64_t limit) const;

  // A copy of the document with the current parameter values written into
  // the bound node properties.
  domain::PuppetDocument Projected() const;

  // Asset review. An asset is staged, then committed (a texture attached to
  // one node) or rejected, and never changes again; commit and reject each
  // append a revision. Failures change nothing and carry the call's text.
  const domain::PuppetStagedAsset* FindAsset(std::string_view id) const;
  std::int32_t StagedAssetCount() const;
  // Every asset whose State equals `state` (all when empty), in order.
  zarvo::base::Result<std::vector<domain::PuppetStagedAsset>> ListAssets(std::string_view state) const;
  zarvo::base::Result<domain::PuppetStagedAsset> Stage(const domain::PuppetAssetStageReq& req);
  zarvo::base::Result<domain::PuppetAssetCommitResp> Commit(std::string_view asset_id, std::string_view node_guid,
                                                            std::string_view author);
  zarvo::base::Result<domain::PuppetAssetRejectResp> Reject(std::string_view asset_id, std::string_view reason,
                                                            std::string_view author, std::string_view audit_source);
};

}  // namespace quillnest::puppeteditor::edit
