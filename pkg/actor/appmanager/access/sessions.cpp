// The view session table.
#include "pkg/actor/appmanager/access/sessions.h"

#include "zarvo/identity/uuid.h"

namespace quillnest::appmanager::access {

namespace zb = zarvo::base;

std::string NormalizeOrigin(std::string_view origin) {
  // The match is exact: "Builtin" and an empty origin both become "user".
  if (origin == "builtin" || origin == "project") return std::string(origin);
  return "user";
}

zb::Result<std::pair<Session, std::string>> SessionTable::Create(std::string app_id, std::string view_id,
                                                                 std::string agent_id, std::string_view origin,
                                                                 std::int64_t generation, std::int64_t now_unix) {
  // Whatever can fail, the nonce here and the signing below, comes before the table is touched, so
  // a failed call leaves the sessions as they were.
  zb::Result<std::string> nonce = NewSessionNonce();
  if (!nonce) return zb::Fail(zb::Wrapf(nonce.error(), "appmanager: generate session nonce: {}", nonce.error().Text()));
  Session s;
  s.ID = zarvo::identity::NewUUID();
  s.AppID = std::move(app_id);
  s.ViewID = std::move(view_id);
  s.AgentID = std::move(agent_id);
  s.Origin = NormalizeOrigin(origin);
  s.ExpiresAt = now_unix + kSessionTTLSeconds;
  s.Nonce = std::move(*nonce);
  s.Generation = generation;
  // Signed only once every field is set, since the token is made from the session as it stands
  // here.
  zb::Result<std::string> token = IssueSessionToken(key_, s);
  if (!token) return zb::Fail(token.error());
  // The one place that sweeps: between calls, expired sessions stay in the table and count in
  // size().
  SweepExpired(now_unix);
  // The table takes a copy, as the next line moves the session out to the caller.
  sessions_[s.ID] = s;
  return std::pair{std::move(s), std::move(*token)};
}

zb::Result<Session> SessionTable::Resolve(std::string_view token, const state::RecordTable& records,
                                          std::int64_t now_unix) const {
  zb::Result<Session> parsed = ParseSessionToken(token, key_);
  if (!parsed) return zb::Fail(parsed.error());
  // The last second still counts: a session created at 1000 expires at 87400, resolves at 87400
  // and fails at 87401. An expiry of 0 means none.
  if (parsed->ExpiresAt != 0 && parsed->ExpiresAt < now_unix) return zb::Fail(std::string(kErrSessionExpired));
  auto it = sessions_.find(parsed->ID);
  // This is what makes Revoke and DropApp take effect: the token itself still parses.
  if (it == sessions_.end()) return zb::Fail(std::string(kErrSessionNotFound));
  if (it->second.Nonce != parsed->Nonce) return zb::Fail(std::string(kErrSessionNonce));
  // The app comes from the stored session, the generation from the token.
  if (auto r = records.find(it->second.AppID); r != records.end() && r->second.Generation != parsed->Generation) {
    return zb::Fail(std::string(kErrSessionStale));
  }
  // A copy of the stored session, so later changes to the table don't reach the caller.
  return it->second;
}

zb::Status SessionTable::Revoke(std::string_view token) {
  // Needs no time and no records, so old sessions can be revoked too; a second revoke of the same
  // token fails as not found.
  zb::Result<Session> parsed = ParseSessionToken(token, key_);
  if (!parsed) return zb::Fail(parsed.error());
  auto it = sessions_.find(parsed->ID);
  if (it == sessions_.end()) return zb::Fail(std::string(kErrSessionNotFound));
  sessions_.erase(it);
  return {};
}

void SessionTable::DropApp(std::string_view app_id) {
  // Sessions are keyed by their own id, so this walks the whole table.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.AppID == app_id; });
}

void SessionTable::SweepExpired(std::int64_t now_unix) {
  // Same bound as in Resolve, so a session that still resolves is never swept.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ExpiresAt != 0 && kv.second.ExpiresAt < now_unix; });
}

}  // namespace quillnest::appmanager::access
