// The app state store's operations, key rules and quotas, and the app data
// folders' footprint.
#include "pkg/actor/pluginhost/appstate/appstate.h"

#include <fmt/format.h>

#include <boost/core/demangle.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <typeinfo>

#include "pkg/config/config.h"
#include "pkg/persist/persist.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost::appstate {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace fs = std::filesystem;
using zb::Quote;

namespace {

// Carries out an app's state operations on one persist store and, apart from that, measures data
// folders. An operation vets the plug-in id before it asks Store for the shared handle, so a bad
// id is refused without opening anything. Keys become document names through AppStateName, and
// document writes pass CheckSetQuota before the first save. Plug-ins' JSON calls enter through
// DispatchReverse, which decodes them and runs the same public methods, so both ways in meet the
// same checks. DirFootprint and ParseOnLoadDataDir use neither the store nor its lock.
constexpr std::string_view kErrRequiresPluginAndKey = "pluginhost: state requires Plugin and Key";

// Puts the operation in front of the cause's text, as in "pluginhost: state.set: full", and hands
// the cause itself on to Wrapf.
zb::Error Wrap(std::string_view what, const zb::Error& cause) {
  return zb::Wrapf(cause, "pluginhost: {}: {}", what, cause.Text());
}

// The type name of a store, for the messages that say what it lacks.
std::string StoreTypeName(const persist::Persist& store) { return boost::core::demangle(typeid(store).name()); }

// The reverse calls and the replies they encode, by call id.
template <class Req, class Resp>
zb::Result<std::string> Serve(std::string_view body, zb::Result<Resp> (AppState::*op)(const Req&), AppState& s) {
  // Req and Resp are deduced from the member function passed in, so adding a reverse call takes
  // one line in DispatchReverse. A body that does not decode fails here and the operation never
  // runs.
  Req req;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(body, req); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: decode state request: {}", st.error().Text()));
  }
  zb::Result<Resp> resp = (s.*op)(req);
  // The operation's error goes out unchanged, since it already carries the "pluginhost:" lead.
  if (!resp) return zb::Fail(resp.error());
  return zarvo::transport::MarshalJSON(*resp);
}

}  // namespace

zb::Status CheckPluginID(std::string_view id) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it and ids holding NUL would pass. The id becomes the first segment of every
  // document name, so a separator in it would shift the namespace: "a/b" would lie inside app "a".
  const bool bad =
      id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) return zb::Fail(zb::Errorf("pluginhost: state plugin id {} is not a valid app id", Quote(id)));
  return {};
}

// Joins id and key and accepts the result only if cleaning leaves it as it was; nothing is
// repaired. For "notes", the key "x.json" gives "notes/x.json", while "a//b" is refused because
// "notes/a//b" does not survive cleaning. Refusing instead of rewriting keeps two spellings from
// naming one document.
zb::Result<std::string> AppStateName(std::string_view plugin_id, std::string_view key) {
  if (plugin_id.empty() || key.empty()) return zb::Fail(std::string(kErrRequiresPluginAndKey));
  if (zb::Status st = CheckPluginID(plugin_id); !st) return zb::Fail(st.error());
  // These get their own message ahead of the path check. A leading slash would otherwise show up
  // only as the doubled slash in "notes//a".
  if (key.find('\\') != std::string_view::npos || key.front() == '/') {
    return zb::Fail(zb::Errorf("pluginhost: state key {} must be a relative key inside the app namespace", Quote(key)));
  }
  const std::string joined = fmt::format("{}/{}", plugin_id, key);
  const std::string lead = fmt::format("{}/", plugin_id);
  // The slash in `lead` matters: without it "notes2/x" would also count as lying inside "notes".
  bool escapes = util::CleanSlashPath(joined) != joined || !joined.starts_with(lead);
  // Looks at the name segment by segment for "..", so a key such as "a..b" is not caught by its
  // dots. For the last segment `find` gives npos, which `min` turns into the length; `at` then
  // becomes length + 1 and ends the loop.
  for (std::size_t at = 0; !escapes && at <= joined.size();) {
    const std::size_t end = std::min(joined.find('/', at), joined.size());
    escapes = joined.substr(at, end - at) == "..";
    at = end + 1;
  }
  if (escapes) return zb::Fail(zb::Errorf("pluginhost: state key {} escapes the app namespace", Quote(key)));
  return joined;
}

AppState::AppState(StoreOpener open, Limits limits) : open_(std::move(open)), limits_(limits) {}

// The lock is held while the store opens, so callers arriving together wait for one opening and
// share its handle. Only a success is kept: after a failure `store_` stays null and the next
// operation tries again.
zb::Result<std::shared_ptr<persist::Persist>> AppState::Store() {
  std::lock_guard lk(open_mu_);
  if (store_) return store_;
  // An empty opener is reported as an ordinary error, since calling an empty std::function would
  // throw.
  zb::Result<std::shared_ptr<persist::Persist>> opened = open_ ? open_() : zb::Fail(std::string("no store"));
  if (!opened) return zb::Fail(Wrap("appstate store", opened.error()));
  store_ = *opened;
  return store_;
}

// The settings are read anew on each call unless the constructor's limit is above zero. Zero or a
// negative number means "not set" at both levels, so neither can switch the quota off.
std::int64_t AppState::MaxDocs() const {
  if (limits_.max_docs_per_app > 0) return limits_.max_docs_per_app;
  const std::int64_t set = config::Get().AppStateMaxDocs;
  return set > 0 ? set : kDefaultMaxDocsPerApp;
}
std::int64_t AppState::MaxValue() const {
  if (limits_.max_value_bytes > 0) return limits_.max_value_bytes;
  const std::int64_t set = config::Get().AppStateMaxValue;
  return set > 0 ? set : kDefaultMaxValueBytes;
}
std::int64_t AppState::MaxAppend() const {
  if (limits_.max_append_bytes > 0) return limits_.max_append_bytes;
  const std::int64_t set = config::Get().AppStateMaxAppend;
  return set > 0 ? set : kDefaultMaxAppendBytes;
}

// Judges all keys of one write together and writes nothing itself. Sizes are compared first
// because that needs no access to the store; a value of exactly the limit passes.
zb::Status AppState::CheckSetQuota(persist::Persist& store, const std::string& plugin_id,
                                   const std::vector<std::pair<std::string, std::size_t>>& keys) const {
  const std::int64_t max_value = MaxValue();
  for (const auto& [key, size] : keys) {
    if (static_cast<std::int64_t>(size) > max_value) {
      return zb::Fail(
          zb::Errorf("pluginhost: state.set value exceeds per-document quota ({} > {} bytes)", size, max_value));
    }
  }
  // A store that cannot list cannot be counted, so the document quota is skipped there while the
  // size check above still holds.
  auto* lister = persist::As<persist::Lister>(store);
  if (lister == nullptr) return {};
  // The trailing slash keeps the count from taking in "notes2/..." when the app is "notes".
  zb::Result<std::vector<std::string>> names = lister->List(plugin_id + "/");
  if (!names) return zb::Fail(Wrap("state quota list", names.error()));
  const std::set<std::string> existing(names->begin(), names->end());
  std::int64_t fresh = 0;
  for (const auto& [key, size] : keys) {
    // Names are compared in their full form, as the store lists them. With a listing store this
    // also refuses a bad key before SetMany has saved anything.
    zb::Result<std::string> name = AppStateName(plugin_id, key);
    if (!name) return zb::Fail(name.error());
    // Only new names count, so an app at its limit can still overwrite: with 3 documents and a
    // limit of 3, an existing key gives 3 + 0 and passes, a new one gives 3 + 1 and is refused.
    if (!existing.contains(*name)) ++fresh;
  }
  const auto have = static_cast<std::int64_t>(existing.size());
  if (have + fresh > MaxDocs()) {
    return zb::Fail(zb::Errorf("pluginhost: state.set exceeds per-app document quota ({} + {} > {} docs for plugin {})",
                               have, fresh, MaxDocs(), Quote(plugin_id)));
  }
  return {};
}

zb::Result<domain::PluginStateGetResp> AppState::Get(const domain::PluginStateGetReq& req) {
  zb::Result<std::string> name = AppStateName(req.Plugin, req.Key);
  if (!name) return zb::Fail(name.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  domain::PluginStateGetResp out;
  zs::Bytes value;
  if (zb::Status st = (*store)->Load(*name, value); !st) {
    // A key that was never written is an answer, not a failure: the reply goes back with Found
    // unset. Other load errors are reported.
    if (st.error().Is(persist::ErrStateNotExist)) return out;
    return zb::Fail(Wrap("state.get", st.error()));
  }
  out.Value = std::move(value);
  out.Found = true;
  return out;
}

zb::Result<domain::PluginStateSetResp> AppState::Set(const domain::PluginStateSetReq& req) {
  zb::Result<std::string> name = AppStateName(req.Plugin, req.Key);
  if (!name) return zb::Fail(name.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  if (zb::Status st = CheckSetQuota(**store, req.Plugin, {{req.Key, req.Value.str().size()}}); !st) {
    return zb::Fail(st.error());
  }
  if (zb::Status st = (*store)->Save(*name, req.Value); !st) return zb::Fail(Wrap("state.set", st.error()));
  return domain::PluginStateSetResp{};
}

zb::Result<domain::PluginStateDeleteResp> AppState::Delete(const domain::PluginStateDeleteReq& req) {
  zb::Result<std::string> name = AppStateName(req.Plugin, req.Key);
  if (!name) return zb::Fail(name.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  // The store's delete takes everything below the name with it.
  if (zb::Status st = (*store)->Delete(*name); !st) return zb::Fail(Wrap("state.delete", st.error()));
  // Removed says that the store's delete succeeded, not that a document was there; no lookup is
  // made beforehand.
  domain::PluginStateDeleteResp out;
  out.Removed = true;
  return out;
}

// Needs a store that can list and says so by the store's type name when it cannot. The returned
// keys are relative to the app, not to the requested prefix, so they can be passed straight back
// to Get or Delete.
zb::Result<domain::PluginStateListResp> AppState::List(const domain::PluginStateListReq& req) {
  if (req.Plugin.empty()) return zb::Fail(std::string("pluginhost: state.list requires Plugin"));
  if (zb::Status st = CheckPluginID(req.Plugin); !st) return zb::Fail(st.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  auto* lister = persist::As<persist::Lister>(*store);
  if (lister == nullptr) {
    return zb::Fail(
        zb::Errorf("pluginhost: state.list is not supported by the {} appstate backend (no Lister capability)",
                   StoreTypeName(**store)));
  }
  std::string prefix = req.Plugin + "/";
  // The prefix is treated as a folder and held to the key rules, so it must not end in a slash
  // itself. For "notes" and "a" the listing starts at "notes/a/": it takes in "a/x" but neither
  // "a" nor "ab".
  if (!req.Prefix.empty()) {
    zb::Result<std::string> name = AppStateName(req.Plugin, req.Prefix);
    if (!name) return zb::Fail(name.error());
    prefix = *name + "/";
  }
  zb::Result<std::vector<std::string>> names = lister->List(prefix);
  if (!names) return zb::Fail(Wrap("state.list", names.error()));
  domain::PluginStateListResp out;
  // Length of the id and its slash: for "notes" that is 6, which cuts "notes/a/x" to "a/x".
  const std::size_t lead = req.Plugin.size() + 1;
  for (const std::string& n : *names) {
    // A store that matches by text prefix may list more than the folder.
    if (n.starts_with(prefix)) out.Keys.push_back(n.substr(lead));
  }
  return out;
}

// The limit is on the payload of one call; neither the total appended so far nor the app's
// document count is looked at.
zb::Result<domain::PluginStateAppendResp> AppState::Append(const domain::PluginStateAppendReq& req) {
  zb::Result<std::string> name = AppStateName(req.Plugin, req.Key);
  if (!name) return zb::Fail(name.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  auto* appender = persist::As<persist::Appender>(*store);
  if (appender == nullptr) {
    return zb::Fail(
        zb::Errorf("pluginhost: state.append is not supported by the {} appstate backend (no Appender capability)",
                   StoreTypeName(**store)));
  }
  const auto size = static_cast<std::int64_t>(req.Data.str().size());
  if (size > MaxAppend()) {
    return zb::Fail(
        zb::Errorf("pluginhost: state.append payload exceeds per-call quota ({} > {} bytes)", size, MaxAppend()));
  }
  if (zb::Status st = appender->Append(*name, req.Data.str()); !st) return zb::Fail(Wrap("state.append", st.error()));
  return domain::PluginStateAppendResp{};
}

zb::Result<domain::PluginStateGetManyResp> AppState::GetMany(const domain::PluginStateGetManyReq& req) {
  if (req.Plugin.empty()) return zb::Fail(std::string("pluginhost: state.get_many requires Plugin"));
  // The count is checked before the store is opened or a key is looked at, so an oversized batch
  // costs no reads.
  if (req.Keys.size() > kMaxBatch) {
    return zb::Fail(
        zb::Errorf("pluginhost: state.get_many accepts at most {} keys (got {})", kMaxBatch, req.Keys.size()));
  }
  if (zb::Status st = CheckPluginID(req.Plugin); !st) return zb::Fail(st.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  domain::PluginStateGetManyResp out;
  for (const std::string& key : req.Keys) {
    zb::Result<std::string> name = AppStateName(req.Plugin, key);
    if (!name) return zb::Fail(name.error());
    zs::Bytes value;
    if (zb::Status st = (*store)->Load(*name, value); !st) {
      // Missing keys are left out of the reply, and the caller finds them by comparing with its
      // request. Any other failure drops the whole reply, including entries already read.
      if (st.error().Is(persist::ErrStateNotExist)) continue;
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: state.get_many {}: {}", Quote(key), st.error().Text()));
    }
    out.Entries[key] = std::move(value);
  }
  return out;
}

zb::Result<domain::PluginStateSetManyResp> AppState::SetMany(const domain::PluginStateSetManyReq& req) {
  if (req.Plugin.empty()) return zb::Fail(std::string("pluginhost: state.set_many requires Plugin"));
  if (req.Entries.size() > kMaxBatch) {
    return zb::Fail(
        zb::Errorf("pluginhost: state.set_many accepts at most {} entries (got {})", kMaxBatch, req.Entries.size()));
  }
  if (zb::Status st = CheckPluginID(req.Plugin); !st) return zb::Fail(st.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  // Collected up front so that the quota sees the batch as a whole; checked one at a time, the
  // first entries would be saved before a later one was refused.
  std::vector<std::pair<std::string, std::size_t>> sizes;
  for (const auto& [key, value] : req.Entries) sizes.emplace_back(key, value.str().size());
  // One oversized value or one document too many stops the whole batch.
  if (zb::Status st = CheckSetQuota(**store, req.Plugin, sizes); !st) return zb::Fail(st.error());
  for (const auto& [key, value] : req.Entries) {
    zb::Result<std::string> name = AppStateName(req.Plugin, key);
    if (!name) return zb::Fail(name.error());
    // Saves go one by one with no rollback. If one fails, the entries saved before it stay, and
    // the error names the key where the batch stopped.
    if (zb::Status st = (*store)->Save(*name, value); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: state.set_many {}: {}", Quote(key), st.error().Text()));
    }
  }
  return domain::PluginStateSetManyResp{};
}

// Deletes the bare id as a name and relies on the store's delete taking everything below it. No
// key rules apply on this path, so the id check is what keeps the delete inside one app.
zb::Status AppState::PurgeDocuments(const std::string& plugin_id) {
  if (plugin_id.empty()) return zb::Fail(std::string("pluginhost: state.purge requires PluginId"));
  if (zb::Status st = CheckPluginID(plugin_id); !st) return zb::Fail(st.error());
  zb::Result<std::shared_ptr<persist::Persist>> store = Store();
  if (!store) return zb::Fail(store.error());
  if (zb::Status st = (*store)->Delete(plugin_id); !st) return zb::Fail(Wrap("state.purge", st.error()));
  return {};
}

zb::Result<std::string> AppState::DispatchReverse(std::string_view call_id, std::string_view req, bool& found) {
  // `found` tells only whether the id is known: a known call that fails returns its error with
  // `found` still true. Callers should look at it first, because an unknown id yields an empty
  // string and not an error.
  found = true;
  if (call_id == "state.get") return Serve(req, &AppState::Get, *this);
  if (call_id == "state.set") return Serve(req, &AppState::Set, *this);
  if (call_id == "state.delete") return Serve(req, &AppState::Delete, *this);
  if (call_id == "state.list") return Serve(req, &AppState::List, *this);
  if (call_id == "state.append") return Serve(req, &AppState::Append, *this);
  if (call_id == "state.get_many") return Serve(req, &AppState::GetMany, *this);
  if (call_id == "state.set_many") return Serve(req, &AppState::SetMany, *this);
  found = false;
  return std::string();
}

// Walks the tree without throwing and returns what it could count. A folder that cannot be opened
// gives zeros, so the result does not tell a missing folder from an empty one.
Footprint DirFootprint(const std::string& dir) {
  Footprint out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the walk and keeps the counts so far. Errors on a single entry go to
    // `st_ec` instead, so a file that vanishes between listing and measuring is merely skipped.
    if (ec) break;
    // Symbolic links are neither followed nor counted.
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec || !fs::is_regular_file(st)) continue;
    const std::uintmax_t size = it->file_size(st_ec);
    if (st_ec) continue;
    out.bytes += static_cast<std::int64_t>(size);
    ++out.files;
  }
  return out;
}

std::string ParseOnLoadDataDir(std::string_view config) {
  if (config.empty()) return "";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(config, ec);
  if (ec || !v.is_object()) return "";
  std::string dir;
  // Goes through all members because letter case may differ, and the last string wins:
  // "dataDir":"/a" followed by "DataDir":"/b" gives "/b". A null is passed over and keeps the
  // earlier value; any other type makes the whole result empty.
  for (const auto& m : v.as_object()) {
    if (!zb::EqualFoldAscii(m.key(), "dataDir")) continue;
    if (m.value().is_null()) continue;
    if (!m.value().is_string()) return "";
    dir = std::string(m.value().as_string());
  }
  return std::string(zb::TrimSpace(dir));
}

}  // namespace quillnest::pluginhost::appstate
