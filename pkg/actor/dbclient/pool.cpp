// The data-store client's connection pool.
#include "pkg/actor/dbclient/pool.h"

namespace quillnest::dbclient {

namespace zb = zarvo::base;

namespace {

void CloseAllOf(std::vector<std::shared_ptr<backend::Conn>>& conns) {
  for (const auto& c : conns) (void)c->Close();
  conns.clear();
}

}  // namespace

Pool::Pool(Now now) : now_(std::move(now)) {}
Pool::~Pool() { (void)CloseAll(); }

void Pool::ReapLocked(Time now, std::vector<std::shared_ptr<backend::Conn>>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_used > kIdleLimit) {
      out.push_back(std::move(it->second.conn));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

zb::Result<std::shared_ptr<backend::Conn>> Pool::Get(const std::string& profile_id, const std::string& db_key,
                                                     std::size_t fingerprint, const Dial& dial) {
  const std::pair<std::string, std::string> key{profile_id, db_key};
  std::vector<std::shared_ptr<backend::Conn>> stale;
  std::shared_ptr<backend::Conn> pooled;
  {
    const Time now = now_();
    std::lock_guard lk(mu_);
    ReapLocked(now, stale);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (it->second.fingerprint == fingerprint) {
        it->second.last_used = now;
        pooled = it->second.conn;
      } else {
        stale.push_back(std::move(it->second.conn));
        entries_.erase(it);
      }
    }
  }
  CloseAllOf(stale);
  if (pooled) return pooled;
  zb::Result<std::shared_ptr<backend::Conn>> dialed = dial();
  if (!dialed) return dialed;
  std::shared_ptr<backend::Conn> loser;
  std::shared_ptr<backend::Conn> out;
  {
    const Time now = now_();
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.fingerprint == fingerprint) {
      it->second.last_used = now;
      loser = std::move(*dialed);
      out = it->second.conn;
    } else {
      if (it != entries_.end()) loser = std::move(it->second.conn);
      Entry& e = entries_[key];
      e = Entry{profile_id, db_key, *dialed, fingerprint, now};
      out = *dialed;
    }
  }
  if (loser) (void)loser->Close();
  return out;
}

void Pool::CloseProfile(const std::string& profile_id) {
  std::vector<std::shared_ptr<backend::Conn>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.profile_id == profile_id) {
        gone.push_back(std::move(it->second.conn));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  CloseAllOf(gone);
}

zb::Status Pool::CloseAll() {
  std::map<std::pair<std::string, std::string>, Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
  }
  zb::Status first;
  for (auto& [key, e] : all) {
    if (zb::Status st = e.conn->Close(); !st && first) first = st;
  }
  return first;
}

std::size_t Pool::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace quillnest::dbclient
