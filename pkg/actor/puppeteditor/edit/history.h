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

namespace quillnest::puppeteditor::edit {

// A kind prefix, "_", and 16 lowercase hexadecimal digits from a
// cryptographically secure source.
std::string NewID(std::string_view prefix);

// The current local time as RFC 3339 text with nanoseconds.
std::string NowText();

struct History {
  domain::PuppetDocument document;
  std::vector<domain::PuppetRevision> revisions;           // oldest first
  std::map<std::string, domain::PuppetDocument> snapshots;  // by revision Id

  // A fresh history: an "Untitled" document with a root group node and one
  // "init" revision by "system" at Sequence 0, with its snapshot.
  static History Seed();

  // Appends a revision for the current document: Sequence one past the
  // last, parent the last revision, and a snapshot of the document.
  const domain::PuppetRevision& Append(std::string_view kind, std::string_view author, std::string_view audit_source,
                                       std::string_view summary, std::vector<std::string> affected_guids);

  // The newest `limit` revisions in log order; all of them when limit <= 0.
  std::vector<domain::PuppetRevision> Tail(std::int64_t limit) const;
};

}  // namespace quillnest::puppeteditor::edit
