/*
 * Keeps a puppet document whose past states stay reachable: a change is made on `document` first,
 * then Append logs a revision and stores a full copy under its id. Edit and RevertTo both end in
 * Append, so whatever `document` holds at that moment becomes the snapshot. Refusals return before
 * the document is touched. Edit and AgentRevertTo share the `processed` map, which lets a repeated
 * request be answered without running again.
 */
#include "pkg/actor/puppeteditor/edit/history.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "pkg/actor/puppeteditor/edit/commands.h"
#include "pkg/actor/puppeteditor/edit/params.h"
#include "zarvo/base/text.h"
#include "zarvo/base/time.h"
#include "zarvo/transport/json.h"

namespace quillnest::puppeteditor::edit {

// Eight random bytes become sixteen digits, high half first, so the byte 0x3f is written "3f".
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

// The first revision is written by hand because Append would number it 1. One time text serves all
// three stamps, so they are equal.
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
  // Stored last, when the document is complete; this copy is what a revert to the very beginning
  // restores.
  h.snapshots[init.ID] = h.document;
  return h;
}

// Expects `document` to hold the change already. The returned reference points into `revisions`,
// so the next append may invalidate it; copy what must live longer.
const domain::PuppetRevision& History::Append(std::string_view kind, std::string_view author,
                                              std::string_view audit_source, std::string_view summary,
                                              std::vector<std::string> affected_guids) {
  domain::PuppetRevision rev;
  rev.ID = NewID("rev");
  rev.DocumentID = document.ID;
  rev.Sequence = document.Revision + 1;
  // The parent is the previous log entry, also for a revert, whose target is named only in the
  // summary.
  if (!revisions.empty()) rev.ParentRevisionID = revisions.back().ID;
  rev.Author = std::string(author);
  rev.CommandKind = std::string(kind);
  rev.AuditSource = std::string(audit_source);
  rev.Summary = std::string(summary);
  rev.AffectedGuids = std::move(affected_guids);
  rev.Timestamp = NowText();
  // Counter and time are set before the snapshot is taken, so each snapshot carries the number of
  // its own revision.
  document.Revision = rev.Sequence;
  document.UpdatedAt = rev.Timestamp;
  revisions.push_back(std::move(rev));
  // `rev` has been moved from by now, so the id is read back from the log.
  snapshots[revisions.back().ID] = document;
  return revisions.back();
}

namespace {

// A document's content apart from its counter and last-change time: two
// documents with the same key look the same to every reader.
std::string ContentKey(domain::PuppetDocument doc) {
  // The document arrived by value, so the caller's stays as it is. With the counter left in,
  // content restored from sequence 0 and now numbered 2 would never equal its own snapshot.
  doc.Revision = 0;
  doc.UpdatedAt.clear();
  auto text = zarvo::transport::MarshalJSON(doc);
  return text ? *text : std::string();
}

// Lists a parent before its children, appending to what `out` already holds.
void CollectGuids(const domain::PuppetNode& node, std::vector<std::string>& out) {
  out.push_back(node.Guid);
  for (const auto& child : node.Children) CollectGuids(child, out);
}

}  // namespace

domain::PuppetEditResp History::Edit(std::string_view author, std::string_view audit_source,
                                     const domain::PuppetEditCommand& command, const MeshGenerator& generate) {
  domain::PuppetEditResp resp;
  if (!command.RequestID.empty()) {
    // The lookup precedes the build, so a repeat doesn't run `generate` again. The new command is
    // not compared with the first one; the id alone decides.
    if (auto it = processed.find(command.RequestID); it != processed.end()) {
      resp.Applied = true;
      for (const auto& rev : revisions) {
        if (rev.ID == it->second.revision_id) {
          resp.Revision = rev;
          break;
        }
      }
      resp.Detail = it->second.detail;
      resp.AffectedGuids = it->second.affected_guids;
      return resp;
    }
  }
  auto built = BuildEditCommand(command, generate);
  if (!built) {
    // A refusal is not remembered, so the same request id may be tried again later.
    resp.Detail = built.error().Text();
    return resp;
  }
  if (auto st = (*built)->CanExecute(document); !st) {
    resp.Detail = st.error().Text();
    return resp;
  }
  Applied applied = (*built)->Execute(document);
  // The guids are passed as a copy because `applied` is read again for the memory and the answer.
  const auto& rev = Append((*built)->Kind(), author, audit_source, applied.summary, applied.affected_guids);
  if (!command.RequestID.empty())
    processed[command.RequestID] = Remembered{rev.ID, applied.summary, applied.affected_guids};
  resp.Applied = true;
  resp.Revision = rev;
  resp.Detail = applied.summary;
  resp.AffectedGuids = applied.affected_guids;
  return resp;
}

zarvo::base::Result<RevertResult> History::RevertTo(std::string_view revision_id, std::string_view author,
                                                    std::string_view audit_source) {
  namespace zb = zarvo::base;
  constexpr std::string_view kPrefix = "puppet.document.revert_to: ";
  if (revision_id.empty()) return std::unexpected(zb::Error(std::string(kPrefix) + "RevisionId must not be empty"));
  const domain::PuppetRevision* target = nullptr;
  for (const auto& rev : revisions) {
    if (rev.ID == revision_id) {
      // Points into `revisions`, so it may be used only until Append adds to that vector.
      target = &rev;
      break;
    }
  }
  if (target == nullptr) {
    return std::unexpected(zb::Error(fmt::format("{}revision {} not found", kPrefix, zb::Quote(revision_id))));
  }
  if (target->DocumentID != document.ID) {
    return std::unexpected(
        zb::Error(fmt::format("{}revision {} belongs to document {}, not the current document {}", kPrefix,
                              zb::Quote(target->ID), zb::Quote(target->DocumentID), zb::Quote(document.ID))));
  }
  auto snap = snapshots.find(target->ID);
  if (snap == snapshots.end()) {
    return std::unexpected(
        zb::Error(fmt::format("{}revision {} (sequence {}) predates per-revision snapshots and cannot be reverted to",
                              kPrefix, zb::Quote(target->ID), target->Sequence)));
  }
  if (ContentKey(document) == ContentKey(snap->second)) {
    // The log can't be empty here, since the target was found in it.
    return RevertResult{
        document, revisions.back(),
        fmt::format("revert_to {}: document already carries the target state; no revision appended", target->ID)};
  }
  // Built before Append, while `target` is still valid.
  const std::string summary = fmt::format("revert_to {} (sequence {}, {} by {})", target->ID, target->Sequence,
                                          target->CommandKind, target->Author);
  const std::int64_t counter = document.Revision;
  document = snap->second;
  // The snapshot brings back its old counter. With the head at 5 and a revert to sequence 2,
  // Append would hand out 3 a second time; keeping 5 makes the new revision 6.
  document.Revision = counter;
  std::vector<std::string> guids;
  // Names every node of the restored tree, changed or not; nodes that exist only in the replaced
  // state are not listed.
  CollectGuids(document.Root, guids);
  const auto& rev = Append("revert_to", author, audit_source, summary, std::move(guids));
  return RevertResult{document, rev, summary};
}

zarvo::base::Result<RevertResult> History::AgentRevertTo(std::string_view request_id, std::string_view revision_id,
                                                         std::string_view author, std::string_view audit_source,
                                                         bool& remembered) {
  remembered = false;
  // The prefix keeps reverts apart from plain edit ids in the shared map.
  const std::string key = "revert:" + std::string(request_id);
  if (auto it = processed.find(key); it != processed.end()) {
    const domain::PuppetRevision* rev = nullptr;
    for (const auto& r : revisions) {
      if (r.ID == it->second.revision_id) {
        rev = &r;
        break;
      }
    }
    // The answer uses the snapshot rather than `document`, which later edits may have moved on.
    auto snap = snapshots.find(it->second.revision_id);
    // A replay whose revision or snapshot is gone runs the revert again.
    if (rev != nullptr && snap != snapshots.end()) return RevertResult{snap->second, *rev, it->second.detail};
  }
  auto result = RevertTo(revision_id, author, audit_source);
  // A failed revert leaves no entry, so a retry runs in full.
  if (!result) return result;
  // If nothing had to change, this stores the head's id, and repeats answer with that same
  // revision.
  processed[key] = Remembered{result->revision.ID, result->detail, result->revision.AffectedGuids};
  remembered = true;
  return result;
}

domain::PuppetDocument History::Projected() const {
  domain::PuppetDocument copy = document;
  // Works on the copy, so projected values reach neither the document nor its snapshots.
  ApplyParamProjection(copy);
  return copy;
}

std::vector<domain::PuppetRevision> History::Tail(std::int64_t limit) const {
  // The size check keeps end() - limit from going before the start: of five revisions, limit 2
  // gives the last two and limit 50 gives all five.
  if (limit <= 0 || static_cast<std::size_t>(limit) >= revisions.size()) return revisions;
  return {revisions.end() - limit, revisions.end()};
}

}  // namespace quillnest::puppeteditor::edit
