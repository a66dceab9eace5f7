// The puppet document with its immutable revision history. Every change
// appends one revision and keeps a full snapshot of the document as it
// stood right after it; the log is never shortened or rewritten.
// Not thread-safe: the owning actor guards it with its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<domain::PuppetRevision> revisions;           // oldest first
  std::map<std::string, domain::PuppetDocument> snapshots;  // by revision Id
  std::map<std::string, Remembered> processed;              // by request id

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
  domain::PuppetEditResp Edit(std::string_view author, std::string_view audit_source,
                              const domain::PuppetEditCommand& command);

  // Restores the document as it stood right after `revision_id`, recorded
  // as a new "revert_to" revision; the counter keeps counting from the
  // head. Undo is a revert to the head's parent, redo a revert to a later
  // revision, which stays because nothing is ever removed. A target whose
  // content equals the current one appends nothing.
  zarvo::base::Result<RevertResult> RevertTo(std::string_view revision_id, std::string_view author,
                                             std::string_view audit_source);

  // The newest `limit` revisions in log order; all of them when limit <= 0.
  std::vector<domain::PuppetRevision> Tail(std::int64_t limit) const;
};

}  // namespace quillnest::puppeteditor::edit
