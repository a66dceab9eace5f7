// The engine cache: creation and handshake on lsp.initialize, least
// recently used eviction, acquisition for the calls, and the removals.
#include "pkg/actor/lspserver/cache.h"

#include <fmt/format.h>

#include <chrono>

#include "pkg/util/path.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wc = wendrel::concurrency;

namespace {

// One content change as the page sends it; without a range it replaces
// the whole text.
struct ContentChange {
  // Kept as raw JSON because Changed asks just whether it is missing or null; the positions inside
  // are passed on to the server undecoded.
  zs::RawJSON Range;
  std::string Text;
};
ZARVO_RECORD(ContentChange, "lspserver", ZARVO_FIELD(Range, "Range", R"(json:"range")"),
             ZARVO_FIELD(Text, "Text", R"(json:"text")"));

// The most a document's kept changes may hold before it is forgotten.
constexpr std::size_t kMaxKeptChanges = std::size_t{16} << 20;

// Rounds up to whole seconds, so a wait of 1 ms reads "1s" rather than "0s": (1 + 999) / 1000 = 1,
// while 1001 ms gives 2.
std::string Seconds(std::chrono::milliseconds d) { return fmt::format("{}s", (d.count() + 999) / 1000); }

// Use stamps come from the system clock, not from EngineCache::Clock(), so a clock set through
// SetClock moves the restart delays but not the eviction order.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns -1 for a character that is no hex digit, which FileURIToPath tests before it combines
// two digits into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shuts each engine down one after the other; the first failure.
std::optional<zb::Error> ShutdownAll(const ContextPtr& ctx,
                                     const std::vector<std::shared_ptr<EngineCache::Entry>>& taken) {
  // The loop goes on after a failure: the callers have already taken these entries out of the map,
  // so an engine skipped here would not be reached by a later shutdown call.
  std::optional<zb::Error> first;
  for (const auto& e : taken) {
    if (Status st = e->server->Shutdown(ctx); !st && !first) first = st.error();
  }
  return first;
}

}  // namespace

// Lookups and inserts must both go through this, or an engine stored under "go" would not be found
// by a call that leaves the language empty.
std::string LanguageKey(std::string_view language) { return language.empty() ? "go" : std::string(language); }

std::optional<std::string> FileURIToPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut off before decoding, so an escaped "%3F" or "%23" still ends up
  // in the path as a literal character.
  if (const std::size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must lie inside the path and be hex; a truncated or bad escape such as "%zz"
    // refuses the whole URI instead of being copied through.
    if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) return std::nullopt;
    // For "%20" this is 2 * 16 + 0 = 32, a space. The decoded byte is not looked at again, so
    // "%2520" becomes "%20" and stays that way.
    out += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
    i += 2;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::chrono::milliseconds RestartDelay(int exits) {
  if (exits <= 1) return std::chrono::milliseconds(0);
  const std::chrono::milliseconds max = kMaxRestartDelay;
  std::chrono::milliseconds d(1000);
  // Starting at 2 makes the second exit wait the plain 1 s; three exits double once to 2 s, seven
  // double five times to 32 s, and eight reach 64 s, cut to 60 s below. Stopping at the maximum
  // also keeps a large count from overflowing.
  for (int i = 2; i < exits && d < max; ++i) d *= 2;
  return std::min(d, max);
}

// OpenDocuments -------------------------------------------------------------

void OpenDocuments::Opened(std::string_view uri, std::string_view language_id, std::string_view text,
                           std::int32_t version) {
  std::lock_guard lk(mu_);
  // Assigns instead of inserting, so opening a URI that is already kept replaces its text and
  // drops the changes gathered for the old one.
  docs_[std::string(uri)] = Doc{.language_id = std::string(language_id),
                                .text = std::string(text),
                                .version = version,
                                .changes = {},
                                .change_bytes = 0};
}

void OpenDocuments::Changed(std::string_view uri, std::int32_t version, std::string_view changes) {
  std::vector<zs::RawJSON> items;
  // Parsing happens before the lock is taken, so a large change does not hold up other users of
  // the documents; the result is looked at once the document is known to exist.
  const bool parsed = zarvo::transport::UnmarshalJSON(changes, items).has_value();
  std::lock_guard lk(mu_);
  auto it = docs_.find(uri);
  if (it == docs_.end()) return;
  Doc& d = it->second;
  if (!parsed) {
    docs_.erase(it);  // what the server holds now is not known
    return;
  }
  // Collects the ranged changes of this call as one JSON array, so that Replay can send them in a
  // single DidChange under the version they arrived with.
  std::string ranged;
  for (const zs::RawJSON& item : items) {
    ContentChange c;
    if (!zarvo::transport::UnmarshalJSON(item.text(), c)) continue;
    if (c.Range.text().empty() || c.Range.text() == "null") {
      // A full text makes everything before it irrelevant, including ranged changes earlier in the
      // same call. For [ranged A, full B, ranged C], B becomes the base text and C alone is kept
      // after it.
      d.text = std::move(c.Text);
      d.version = version;
      d.changes.clear();
      d.change_bytes = 0;
      ranged.clear();
    } else {
      ranged += ranged.empty() ? "[" : ",";
      ranged += item.text();
    }
  }
  // Nothing ranged is left when the last usable change was a full text; an empty entry would
  // otherwise be replayed as a change.
  if (ranged.empty()) return;
  ranged += "]";
  d.change_bytes += ranged.size();
  // The limit counts the ranged changes gathered since the last full text, not the text itself.
  // Past it the document is dropped whole, because a replay with some changes left out would give
  // the server a wrong text.
  if (d.change_bytes > kMaxKeptChanges) {
    docs_.erase(it);
    return;
  }
  // Doc::version stays that of the base text; the newer version travels with the change, so Replay
  // opens with the first and steps through the rest.
  d.changes.emplace_back(version, std::move(ranged));
}

void OpenDocuments::Closed(std::string_view uri) {
  std::lock_guard lk(mu_);
  if (auto it = docs_.find(uri); it != docs_.end()) docs_.erase(it);
}

Status OpenDocuments::Replay(const ContextPtr& ctx, LanguageEngine& engine) const {
  std::map<std::string, Doc, std::less<>> docs;
  {
    std::lock_guard lk(mu_);
    // Copies the documents so that the engine calls below run without mu_, and opens, changes and
    // closes need not wait for a server to answer.
    docs = docs_;
  }
  std::optional<zb::Error> first;
  for (const auto& [uri, d] : docs) {
    Status st = engine.DidOpen(ctx, uri, d.language_id, d.text, d.version);
    for (const auto& [version, changes] : d.changes) {
      // Once the open or one change fails, the rest of that document's changes are skipped, since
      // their ranges refer to a text the server does not hold. The other documents are still
      // tried.
      if (st) st = engine.DidChange(ctx, uri, version, changes);
    }
    if (!st && !first) first = st.error();
  }
  if (first) return zb::Fail(*first);
  return {};
}

std::size_t OpenDocuments::Size() const {
  std::lock_guard lk(mu_);
  return docs_.size();
}

// EngineCache ---------------------------------------------------------------

void EngineCache::Entry::Touch() { last_used.store(NowNanos()); }

std::optional<zb::Error> EngineCache::Entry::Exited() {
  std::lock_guard lk(exit_mu);
  return exit_error;
}

// Watch copies the report and the clock into the callback it gives an engine, and both members are
// read without a lock, so a later call would not reach engines already being watched.
void EngineCache::SetExitReport(ExitReport report) { report_ = std::move(report); }
void EngineCache::SetClock(std::shared_ptr<wc::Clock> clock) { clock_ = std::move(clock); }
wc::Clock& EngineCache::Clock() const { return clock_ ? *clock_ : wc::RealClock(); }

void EngineCache::Watch(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lk(entry->exit_mu);
    // The run time is measured from here, before the handshake, so a slow handshake counts towards
    // kStableRun.
    entry->started = Clock().MonotonicNow();
  }
  // The entry owns the engine and the engine holds this callback; a strong pointer would close
  // that cycle and keep both alive. Report and clock are copied so that the callback needs nothing
  // from the cache itself.
  std::weak_ptr<Entry> weak = entry;
  ExitReport report = report_;
  std::shared_ptr<wc::Clock> clock = clock_;
  entry->server->OnExit([weak, report, clock](const zb::Error& why) {
    const std::shared_ptr<Entry> e = weak.lock();
    if (!e) return;
    wc::Clock& c = clock ? *clock : wc::RealClock();
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lk(e->exit_mu);
      // One server counts as one exit, so a second notice from the same engine neither raises the
      // count nor reports again.
      if (e->exit_error) return;
      const wc::MonoTime now = c.MonotonicNow();
      // A server that ran for kStableRun starts the count over at 1. With a carried count of 1, an
      // exit after 10 s gives 2 and a wait of 1 s; an exit after 60 s gives 1 and no wait.
      e->exits = now - e->started < kStableRun ? e->exits + 1 : 1;
      wait = RestartDelay(e->exits);
      e->next_start = now + wait;
      e->exit_error = why;
    }
    // Called after exit_mu is released, because that mutex is not recursive and a report that
    // asked the entry about its exit would block.
    if (report) report(e->root, e->language, why, wait);
  });
}

void EngineCache::Lease::Release() {
  // A moved-from or already released lease holds null and does nothing, which keeps it to one
  // decrement for each count that ServerFor took.
  if (!e_) return;
  e_->in_flight.fetch_sub(1);
  e_->Touch();
  e_.reset();
}

EngineCache::Lease& EngineCache::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The engine held so far must be given back first; a defaulted assignment would drop the
    // pointer without lowering its in-flight count, and that engine could not be evicted again.
    Release();
    e_ = std::move(other.e_);
  }
  return *this;
}

EngineCache::Lease::~Lease() { Release(); }

int EngineCache::CountLocked() const {
  int n = 0;
  // Counts root and language pairs, not roots: two roots with two languages each already make
  // four. Entries whose handshake is still running count as well.
  for (const auto& [root, langs] : servers_) n += static_cast<int>(langs.size());
  return n;
}

void EngineCache::EraseLocked(const std::string& root, const std::string& language) {
  auto it = servers_.find(root);
  if (it == servers_.end()) return;
  it->second.erase(language);
  // A root without engines must not stay behind, because the lookups with an empty root rely on
  // servers_.size() being the number of roots in use.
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
    // A pair that already has an entry skips this, so initializing it again evicts nothing even
    // when the cache is full.
    if (!entry && CountLocked() >= kMaxEngines) {
      std::string victim_root, victim_lang;
      std::shared_ptr<Entry> victim;
      std::int64_t oldest = 0;
      for (const auto& [r, langs] : servers_) {
        for (const auto& [l, e] : langs) {
          // An engine held by a Lease is passed over however old its stamp. With stamps 5 (held),
          // 30, 10 and 20, the engine stamped 10 goes.
          if (e->in_flight.load() > 0) continue;
          const std::int64_t stamp = e->last_used.load();
          if (!victim || stamp < oldest) {
            victim = e, victim_root = r, victim_lang = l, oldest = stamp;
          }
        }
      }
      if (!victim) {
        return zb::Fail(
            zb::Errorf("lsp.initialize: engine cache full ({}) and all engines have in-flight requests; retry later",
                       kMaxEngines));
      }
      EraseLocked(victim_root, victim_lang);
      // Not waited for: the new pair's start does not wait on the old
      // server's goodbye.
      wc::Go([victim] { (void)victim->server->Shutdown(wc::Background()); });
    }
  }
  if (entry && entry->Exited()) {
    // Its server went: a new one takes its place, and answers afresh.
    Result<std::shared_ptr<Entry>> again = Restart(entry);
    if (!again) return zb::Fail(zb::Wrapf(again.error(), "lsp.initialize: {}", again.error().Text()));
    // Restart has returned without mu_, and init_result is guarded by it, so the lock is taken
    // again for the copy.
    std::shared_lock lk(mu_);
    return (*again)->init_result;
  }
  if (!entry) {
    Result<EnginePtr> made = factory(language);
    if (!made)
      return zb::Fail(zb::Wrapf(made.error(), "lsp.initialize: create {} engine: {}", language, made.error().Text()));
    auto fresh = std::make_shared<Entry>();
    fresh->server = *made;
    fresh->root = root;
    fresh->language = language;
    fresh->factory = factory;
    fresh->lifetime = lifetime;
    // Watching starts before the handshake, so a server that goes while it is still initializing
    // is recorded too.
    Watch(fresh);
    {
      std::unique_lock lk(mu_);
      // The indexing creates a null slot for a new pair. If the slot is already filled, that entry
      // is used, and the engine just made is shut down after the lock is released.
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
  // Runs without mu_, so other pairs stay usable during a slow handshake. The entry is already in
  // the map, and ServerFor answers for this pair that it is still initializing.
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
      // The pair may have been removed or filled anew during the handshake, so the entry is erased
      // just when the slot still holds this very one.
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
    // With an empty root the engine can be chosen only if a single root is registered; with two or
    // more the caller has to name one.
    if (servers_.size() != 1)
      return zb::Fail(zb::Errorf("lsp: rootUri required ({} roots registered)", servers_.size()));
    const auto& langs = servers_.begin()->second;
    if (auto l = langs.find(language); l != langs.end()) entry = l->second;
    if (!entry) return zb::Fail(zb::Errorf("lsp: rootUri required ({} roots registered)", servers_.size()));
  }
  if (!entry->initialized) {
    return zb::Fail(zb::Errorf("lsp: {} engine for root {} is still initializing", language, zb::Quote(shown_root)));
  }
  if (entry->Exited()) {
    // Restart takes mu_ exclusively, and a shared_mutex cannot be upgraded, so keeping the shared
    // hold here would deadlock.
    lk.unlock();
    Result<std::shared_ptr<Entry>> again = Restart(entry);
    if (!again) return zb::Fail(again.error());
    entry = *again;
  }
  entry->Touch();
  // The Lease constructor does not count; this increment is the one its Release takes back.
  entry->in_flight.fetch_add(1);
  return Lease(entry);
}

std::shared_ptr<OpenDocuments> EngineCache::DocumentsFor(const std::string& root, std::string_view language_in) const {
  const std::string language = LanguageKey(language_in);
  std::shared_lock lk(mu_);
  const std::map<std::string, std::shared_ptr<Entry>>* langs = nullptr;
  if (!root.empty()) {
    if (auto r = servers_.find(root); r != servers_.end()) langs = &r->second;
  } else if (servers_.size() == 1) {
    // Follows ServerFor's rule for an empty root, but an ambiguous root gives null here, not an
    // error. The handshake state is not checked either.
    langs = &servers_.begin()->second;
  }
  if (langs == nullptr) return nullptr;
  auto l = langs->find(language);
  return l == langs->end() ? nullptr : l->second->docs;
}

Result<std::shared_ptr<EngineCache::Entry>> EngineCache::Restart(std::shared_ptr<Entry> gone) {
  // Held through the whole start, so calls that find the same server gone queue up here; the later
  // ones then find the new entry in the map and return it instead of starting another server.
  std::lock_guard one_at_a_time(restart_mu_);
  const std::string root = gone->root, language = gone->language;
  {
    // Another call may have started it again meanwhile, or removed it.
    std::shared_lock lk(mu_);
    std::shared_ptr<Entry> now;
    if (auto r = servers_.find(root); r != servers_.end()) {
      if (auto l = r->second.find(language); l != r->second.end()) now = l->second;
    }
    if (!now) return zb::Fail(zb::Errorf("lsp: no {} server initialized for root {}", language, zb::Quote(root)));
    if (now != gone && !now->Exited()) return now;
    // The pair may hold a newer entry that has gone as well; its exit count and delay are the ones
    // that apply now.
    gone = now;
  }
  zb::Error why("");
  int exits = 0;
  {
    std::lock_guard lk(gone->exit_mu);
    // The value is present: the callers come here after Exited() said so, and a different entry
    // got past the check above just because it has exited too.
    why = *gone->exit_error;
    exits = gone->exits;
    const wc::MonoTime now = Clock().MonotonicNow();
    // Fails at once instead of sleeping. With the next start 800 ms away, the caller reads "it
    // starts again in 1s".
    if (now < gone->next_start) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(gone->next_start - now);
      return zb::Fail(
          zb::Errorf("lsp: {} server exited ({}); it starts again in {}", language, why.Text(), Seconds(wait)));
    }
  }
  auto fresh = std::make_shared<Entry>();
  fresh->root = root;
  fresh->language = language;
  fresh->factory = gone->factory;
  fresh->lifetime = gone->lifetime;
  // The same object is shared, not copied, so a pointer handed out by DocumentsFor before the exit
  // keeps recording for the new server.
  fresh->docs = gone->docs;
  // A start that fails counts as one more quick exit.
  auto failed = [&](const zb::Error& err) -> zb::Error {
    std::lock_guard lk(gone->exit_mu);
    // The old entry stays in the map after a failed start and carries the count. From one exit, a
    // first failed start gives 2 and a 1 s wait, the next gives 3 and 2 s.
    gone->exits = exits + 1;
    gone->next_start = Clock().MonotonicNow() + RestartDelay(gone->exits);
    return zb::Errorf("lsp: {} server exited ({}); starting it again failed: {}", language, why.Text(), err.Text());
  };
  Result<EnginePtr> made = fresh->factory ? fresh->factory(language) : zb::Fail("no engine factory");
  if (!made) return zb::Fail(failed(made.error()));
  fresh->server = *made;
  {
    std::lock_guard lk(fresh->exit_mu);
    // The count is handed on before Watch registers the callback, so an exit right after the start
    // continues the row instead of beginning at 1.
    fresh->exits = exits;
  }
  Watch(fresh);
  // The new entry is not in the map yet, so no call can reach the server before its handshake and
  // the replay below are done.
  Result<std::string> init = fresh->server->Initialize(fresh->lifetime ? fresh->lifetime : wc::Background(), root);
  if (!init) {
    (void)fresh->server->Shutdown(wc::Background());
    return zb::Fail(failed(init.error()));
  }
  // The new server learns the documents the old one had open; one it
  // cannot take shows in its answers, not here.
  (void)fresh->docs->Replay(fresh->lifetime ? fresh->lifetime : wc::Background(), *fresh->server);
  bool placed = false;
  {
    std::unique_lock lk(mu_);
    fresh->init_result = *init;
    fresh->initialized = true;
    if (auto r = servers_.find(root); r != servers_.end()) {
      // A shutdown or eviction may have taken the pair out while the new server started. Comparing
      // with `gone` keeps this from bringing a removed pair back; the new server is then shut down
      // instead.
      if (auto l = r->second.find(language); l != r->second.end() && l->second == gone) {
        l->second = fresh;
        placed = true;
      }
    }
  }
  if (!placed) {
    (void)fresh->server->Shutdown(wc::Background());
    return zb::Fail(zb::Errorf("lsp: no {} server initialized for root {}", language, zb::Quote(root)));
  }
  // The old process has gone; its engine is closed and reaped.
  wc::Go([gone] { (void)gone->server->Shutdown(wc::Background()); });
  return fresh;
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
      // An empty language means the whole root here, so it is not passed through LanguageKey,
      // which would turn it into "go".
      if (language.empty()) {
        for (auto& [l, e] : r->second) taken.push_back(e);
        servers_.erase(r);
      } else if (auto l = r->second.find(language); l != r->second.end()) {
        taken.push_back(l->second);
        EraseLocked(root, language);
      }
    }
  }
  // Matching nothing is an error here, whereas ShutdownByRoot answers with an empty list.
  if (taken.empty()) {
    return zb::Fail(
        zb::Errorf("lsp.shutdown: no server registered for root {} language {}", zb::Quote(root), zb::Quote(language)));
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
      // A root that is not a usable file URI has no path to compare and stays registered.
      if (!path || !util::PathWithin(*path, root_path)) {
        ++it;
        continue;
      }
      for (auto& [l, e] : it->second) taken.push_back(e);
      // The key is copied before the erase below destroys it. The list is returned just when the
      // shutdowns succeed; after a failure the roots are gone from the map all the same.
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
  // Counts the engines removed, including those whose shutdown failed.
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
      // Drops a root whose last language has just gone and steps on with the iterator erase
      // returns, since the old one is no longer valid.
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
  // Unlike RemoveLanguage, this does not wait for the servers; the copied pointer keeps the entry
  // alive until its task has finished.
  for (const auto& e : taken) wc::Go([e] { (void)e->server->Shutdown(wc::Background()); });
  return static_cast<int>(taken.size());
}

}  // namespace quillnest::lspserver
