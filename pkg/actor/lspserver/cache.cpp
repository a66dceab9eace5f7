// The engine cache: creation and handshake on lsp.initialize, least
// recently used eviction, acquisition for the calls, and the removals.
#include "pkg/actor/lspserver/cache.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/util/path.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::lspserver {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shuts each engine down one after the other; the first failure.
std::optional<zb::Error> ShutdownAll(const ContextPtr& ctx, const std::vector<std::shared_ptr<EngineCache::Entry>>& taken) {
  std::optional<zb::Error> first;
  for (const auto& e : taken) {
    if (Status st = e->server->Shutdown(ctx); !st && !first) first = st.error();
  }
  return first;
}

}  // namespace

std::string LanguageKey(std::string_view language) { return language.empty() ? "go" : std::string(language); }

std::optional<std::string> FileURIToPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);
  if (const std::size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
    i += 2;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void EngineCache::Entry::Touch() { last_used.store(NowNanos()); }

void EngineCache::Lease::Release() {
  if (!e_) return;
  e_->in_flight.fetch_sub(1);
  e_->Touch();
  e_.reset();
}

EngineCache::Lease& EngineCache::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    e_ = std::move(other.e_);
  }
  return *this;
}

EngineCache::Lease::~Lease() { Release(); }

int EngineCache::CountLocked() const {
  int n = 0;
  for (const auto& [root, langs] : servers_) n += static_cast<int>(langs.size());
  return n;
}

void EngineCache::EraseLocked(const std::string& root, const std::string& language) {
  auto it = servers_.find(root);
  if (it == servers_.end()) return;
  it->second.erase(language);
  if (it->second.empty()) servers_.erase(it);
}

int EngineCache::Size() const {
  std::shared_lock lk(mu_);
  return CountLocked();
}

Result<std::string> EngineCache::Initialize(const ContextPtr& lifetime, const std::string& root,
                                            const std::string& language_in, const Factory& factory) {
  const std::string language = LanguageKey(language_in);
  std::shared_ptr<Entry> entry;
  {
    std::unique_lock lk(mu_);
    if (auto r = servers_.find(root); r != servers_.end()) {
      if (auto l = r->second.find(language); l != r->second.end()) entry = l->second;
    }
    if (!entry && CountLocked() >= kMaxEngines) {
      std::string victim_root, victim_lang;
      std::shared_ptr<Entry> victim;
      std::int64_t oldest = 0;
      for (const auto& [r, langs] : servers_) {
        for (const auto& [l, e] : langs) {
          if (e->in_flight.load() > 0) continue;
          const std::int64_t stamp = e->last_used.load();
          if (!victim || stamp < oldest) {
            victim = e, victim_root = r, victim_lang = l, oldest = stamp;
          }
        }
      }
      if (!victim) {
        return zb::Fail(zb::Errorf(
            "lsp.initialize: engine cache full ({}) and all engines have in-flight requests; retry later", kMaxEngines));
      }
      EraseLocked(victim_root, victim_lang);
      // Not waited for: the new pair's start does not wait on the old
      // server's goodbye.
      wc::Go([victim] { (void)victim->server->Shutdown(wc::Background()); });
    }
  }
  if (!entry) {
    Result<EnginePtr> made = factory(language);
    if (!made) return zb::Fail(zb::Wrapf(made.error(), "lsp.initialize: create {} engine: {}", language, made.error().Text()));
    auto fresh = std::make_shared<Entry>();
    fresh->server = *made;
    {
      std::unique_lock lk(mu_);
      auto& slot = servers_[root][language];
      if (slot) {
        entry = slot;
      } else {
        slot = fresh;
        entry = fresh;
      }
    }
    if (entry != fresh) (void)fresh->server->Shutdown(wc::Background());
  }
  entry->Touch();
  {
    std::shared_lock lk(mu_);
    if (entry->initialized) return entry->init_result;
  }
  Result<std::string> result = entry->server->Initialize(lifetime, root);
  if (result) {
    std::unique_lock lk(mu_);
    entry->init_result = *result;
    entry->initialized = true;
    return result;
  }
  {
    std::unique_lock lk(mu_);
    auto r = servers_.find(root);
    if (r != servers_.end()) {
      auto l = r->second.find(language);
      if (l != r->second.end() && l->second == entry) EraseLocked(root, language);
    }
  }
  (void)entry->server->Shutdown(wc::Background());
  return zb::Fail(zb::Wrapf(result.error(), "lsp.initialize: {}", result.error().Text()));
}

Result<EngineCache::Lease> EngineCache::ServerFor(const std::string& root, std::string_view language_in) {
  const std::string language = LanguageKey(language_in);
  std::shared_lock lk(mu_);
  std::shared_ptr<Entry> entry;
  std::string shown_root = root;
  if (!root.empty()) {
    auto r = servers_.find(root);
    if (r != servers_.end()) {
      if (auto l = r->second.find(language); l != r->second.end()) entry = l->second;
    }
    if (!entry) return zb::Fail(zb::Errorf("lsp: no {} server initialized for root {}", language, zb::Quote(root)));
  } else {
    if (servers_.size() != 1) return zb::Fail(zb::Errorf("lsp: rootUri required ({} roots registered)", servers_.size()));
    const auto& langs = servers_.begin()->second;
    if (auto l = langs.find(language); l != langs.end()) entry = l->second;
    if (!entry) return zb::Fail(zb::Errorf("lsp: rootUri required ({} roots registered)", servers_.size()));
  }
  if (!entry->initialized) {
    return zb::Fail(zb::Errorf("lsp: {} engine for root {} is still initializing", language, zb::Quote(shown_root)));
  }
  entry->Touch();
  entry->in_flight.fetch_add(1);
  return Lease(entry);
}

Status EngineCache::Shutdown(const ContextPtr& ctx, const std::string& root, const std::string& language) {
  Taken taken;
  {
    std::unique_lock lk(mu_);
    if (root.empty()) {
      for (auto& [r, langs] : servers_) {
        for (auto& [l, e] : langs) taken.push_back(e);
      }
      servers_.clear();
    } else if (auto r = servers_.find(root); r != servers_.end()) {
      if (language.empty()) {
        for (auto& [l, e] : r->second) taken.push_back(e);
        servers_.erase(r);
      } else if (auto l = r->second.find(language); l != r->second.end()) {
        taken.push_back(l->second);
        EraseLocked(root, language);
      }
    }
  }
  if (taken.empty()) {
    return zb::Fail(zb::Errorf("lsp.shutdown: no server registered for root {} language {}", zb::Quote(root),
                               zb::Quote(language)));
  }
  if (std::optional<zb::Error> failed = ShutdownAll(ctx, taken)) {
    return zb::Fail(zb::Wrapf(*failed, "lsp.shutdown: {}", failed->Text()));
  }
  return {};
}

Result<std::vector<std::string>> EngineCache::ShutdownByRoot(const ContextPtr& ctx, const std::string& root_path) {
  if (zb::TrimSpace(root_path).empty()) return zb::Fail("lsp.shutdown_by_root: rootPath required");
  Taken taken;
  std::vector<std::string> roots;
  {
    std::unique_lock lk(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      std::optional<std::string> path = FileURIToPath(it->first);
      if (!path || !util::PathWithin(*path, root_path)) {
        ++it;
        continue;
      }
      for (auto& [l, e] : it->second) taken.push_back(e);
      roots.push_back(it->first);
      it = servers_.erase(it);
    }
  }
  if (std::optional<zb::Error> failed = ShutdownAll(ctx, taken)) {
    return zb::Fail(zb::Wrapf(*failed, "lsp.shutdown_by_root: {}", failed->Text()));
  }
  return roots;
}

int EngineCache::RemoveAll(const ContextPtr& ctx) {
  Taken taken;
  {
    std::unique_lock lk(mu_);
    for (auto& [r, langs] : servers_) {
      for (auto& [l, e] : langs) taken.push_back(e);
    }
    servers_.clear();
  }
  (void)ShutdownAll(ctx, taken);
  return static_cast<int>(taken.size());
}

int EngineCache::RemoveLanguage(const ContextPtr& ctx, const std::string& language) {
  Taken taken;
  {
    std::unique_lock lk(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (auto l = it->second.find(language); l != it->second.end()) {
        taken.push_back(l->second);
        it->second.erase(l);
      }
      it = it->second.empty() ? servers_.erase(it) : std::next(it);
    }
  }
  (void)ShutdownAll(ctx, taken);
  return static_cast<int>(taken.size());
}

int EngineCache::DetachLanguage(const std::string& language) {
  Taken taken;
  {
    std::unique_lock lk(mu_);
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (auto l = it->second.find(language); l != it->second.end()) {
        taken.push_back(l->second);
        it->second.erase(l);
      }
      it = it->second.empty() ? servers_.erase(it) : std::next(it);
    }
  }
  for (const auto& e : taken) wc::Go([e] { (void)e->server->Shutdown(wc::Background()); });
  return static_cast<int>(taken.size());
}

}  // namespace quillnest::lspserver
