#include "pkg/actor/puppeteditor/edit/history.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "zarvo/base/time.h"

namespace quillnest::puppeteditor::edit {

std::string NewID(std::string_view prefix) {
  std::array<unsigned char, 8> bytes{};
  // Ids name documents and revisions that callers address; a broken random
  // source must not quietly hand out guessable or repeated ones.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("puppet: the random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '_';
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string NowText() { return zarvo::base::Time::Now().FormatRFC3339Nano(); }

History History::Seed() {
  History h;
  const std::string now = NowText();
  h.document.ID = NewID("doc");
  h.document.Name = "Untitled";
  h.document.Root.Guid = NewID("node");
  h.document.Root.Name = "Root";
  h.document.Root.Kind = "group";
  h.document.Root.Enabled = true;
  h.document.CreatedAt = now;
  h.document.UpdatedAt = now;
  domain::PuppetRevision init;
  init.ID = NewID("rev");
  init.DocumentID = h.document.ID;
  init.Sequence = 0;
  init.Author = "system";
  init.CommandKind = "init";
  init.Timestamp = now;
  h.revisions.push_back(init);
  h.snapshots[init.ID] = h.document;
  return h;
}

const domain::PuppetRevision& History::Append(std::string_view kind, std::string_view author,
                                              std::string_view audit_source, std::string_view summary,
                                              std::vector<std::string> affected_guids) {
  domain::PuppetRevision rev;
  rev.ID = NewID("rev");
  rev.DocumentID = document.ID;
  rev.Sequence = document.Revision + 1;
  if (!revisions.empty()) rev.ParentRevisionID = revisions.back().ID;
  rev.Author = std::string(author);
  rev.CommandKind = std::string(kind);
  rev.AuditSource = std::string(audit_source);
  rev.Summary = std::string(summary);
  rev.AffectedGuids = std::move(affected_guids);
  rev.Timestamp = NowText();
  document.Revision = rev.Sequence;
  document.UpdatedAt = rev.Timestamp;
  revisions.push_back(std::move(rev));
  snapshots[revisions.back().ID] = document;
  return revisions.back();
}

std::vector<domain::PuppetRevision> History::Tail(std::int64_t limit) const {
  if (limit <= 0 || static_cast<std::size_t>(limit) >= revisions.size()) return revisions;
  return {revisions.end() - limit, revisions.end()};
}

}  // namespace quillnest::puppeteditor::edit
