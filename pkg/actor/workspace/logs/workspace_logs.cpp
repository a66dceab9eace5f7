// The log viewer's query over the three log resources of the runtime, each
// looked up on every query so that a query made before they are offered
// fails cleanly instead of holding on to nothing. Every entry is masked
// before anything reads it: the log holds requests, provider addresses and
// tool servers' settings, and the call answers whoever may read the log.
#include "pkg/actor/workspace/logs/workspace_logs.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>

#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/logging/file_store.h"
#include "pkg/logging/log_store.h"
#include "pkg/logging/ring.h"
#include "pkg/util/sensitive_name.h"
#include "pkg/util/url_secrets.h"
#include "wendrel/actor/context.h"
#include "wendrel/resource/registry.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// The keys under which the host offers the log resources. The tests repeat them as literals, so a
// change here has to be made there too.
constexpr std::string_view kResourceLogRing = "quillnest.logging.logring";
constexpr std::string_view kResourceBackend = "quillnest.logging.backend";
constexpr std::string_view kResourceConsole = "quillnest.logging.console";

constexpr std::string_view kErrConsoleMissing = "workspace.logs_query: console log source not available";
constexpr std::string_view kErrRingMissing = "workspace.logs_query: log ring not available";

// Gives null both when the context has no registry and when the key is absent, so callers need one
// check. The shared pointer keeps the resource alive for the rest of the query.
template <class T>
std::shared_ptr<T> Resource(const wa::PureContextPtr& ctx, std::string_view key) {
  wa::RegistryPtr resources = ctx->Resources();
  if (!resources) return nullptr;
  std::optional<std::shared_ptr<T>> got =
      wendrel::resource::Get(*resources, wendrel::resource::Key<std::shared_ptr<T>>{std::string(key)});
  return got ? *got : nullptr;
}

// `text` with the values of secret-named JSON members and the secret parts
// of web addresses masked.
std::string MaskText(std::string_view text) {
  std::string out = util::RedactSensitiveJSON(text);
  for (std::string_view scheme : {"http://", "https://"}) {
    // Searching on from at + 1 steps past the start of the address just handled, so the loop moves
    // forward even though the masked text may be longer or shorter than the old one.
    for (std::size_t at = out.find(scheme); at != std::string::npos; at = out.find(scheme, at + 1)) {
      std::size_t end = at;
      while (end < out.size() && std::string_view(" \t\r\n\"'<>").find(out[end]) == std::string_view::npos) ++end;
      const std::string masked = util::MaskURLSecrets(std::string_view(out).substr(at, end - at));
      out.replace(at, end - at, masked);
    }
  }
  return out;
}

// Works in place on the value that Get points to. Texts are masked, maps and lists are walked
// element by element, and values of other types stay as they are.
void MaskValue(zs::Any& value, int depth) {
  if (std::string* text = value.Get<std::string>()) {
    *text = MaskText(*text);
  } else if (auto* nested = value.Get<logging::LogFields>(); nested != nullptr && depth < 8) {
    for (auto& [name, v] : *nested) MaskValue(v, depth + 1);
  } else if (auto* list = value.Get<std::vector<zs::Any>>(); list != nullptr && depth < 8) {
    for (zs::Any& v : *list) MaskValue(v, depth + 1);
  }
}

// The entry as any reader may see it: secret-named fields masked as the
// gateway's log route masks them, and inside every text (the message and
// the fields' values) the secret-named members of JSON and the secret
// parts of addresses.
void MaskLogEntry(logging::LogEntry& entry) {
  wendrel::gateway::RedactLogEntry(entry);
  // The message is plain text with no field name to go by, so only the JSON and the addresses
  // inside it can show what to mask.
  entry.Message = MaskText(entry.Message);
  for (auto& [name, value] : entry.Fields) MaskValue(value, 0);
}

std::string Lower(std::string_view s) { return zb::ToLowerAscii(s); }

bool EqualFold(std::string_view a, std::string_view b) { return zb::EqualFoldAscii(a, b); }

zb::Result<std::vector<logging::LogEntry>> QueryConsole(logging::ConsoleStore& console,
                                                        const domain::WorkspaceLogsQueryReq& req, int n) {
  // One entry more than the page is asked for; it is how QueryLogs learns that older entries
  // exist.
  zb::Result<std::vector<logging::ConsoleEntry>> read =
      req.Before.empty() ? console.Tail(n + 1) : console.QueryBefore(req.Before, n + 1);
  if (!read) return zb::Fail(zb::Wrapf(read.error(), "workspace.logs_query: console query: {}", read.error()));
  std::vector<logging::LogEntry> out;
  out.reserve(read->size());
  for (const logging::ConsoleEntry& c : *read) {
    // Console entries are brought into the service log's form, so that masking, filtering and the
    // cursor work alike for both. Location becomes the caller and is split later as any other.
    logging::LogEntry e;
    e.Timestamp = logging::FormatConsoleTimestamp(c.Time);
    e.Level = c.Level;
    e.Caller = c.Location;
    e.Message = c.Message;
    out.push_back(std::move(e));
  }
  return out;
}

// Has three ways to read, tried in order: the newest entries for a positive Tail, those older than
// the cursor for Before, else the ring's own query. Each tops up from the persisted log, and the
// backend may be null, in which case the ring's entries stand alone.
zb::Result<std::vector<logging::LogEntry>> QueryService(const wa::PureContextPtr& ctx, logging::Ring& ring,
                                                        const domain::WorkspaceLogsQueryReq& req, int n) {
  auto backend = Resource<logging::BackendLogSource>(ctx, kResourceBackend);
  const int want = n + 1;
  if (req.Tail > 0) {
    zb::Result<std::vector<logging::LogEntry>> read = ring.Tail(want);
    if (!read) return zb::Fail(zb::Wrapf(read.error(), "workspace.logs_query: tail: {}", read.error()));
    return MergePersistedBackendLogs(backend.get(), std::move(*read), "", want);
  }
  if (!req.Before.empty()) {
    zb::Result<std::vector<logging::LogEntry>> read = ring.QueryBefore(req.Before, want);
    if (!read) return zb::Fail(zb::Wrapf(read.error(), "workspace.logs_query: query before: {}", read.error()));
    // A ring that fills the request by itself spares the read of the persisted log.
    if (static_cast<int>(read->size()) >= want) return std::move(*read);
    return MergePersistedBackendLogs(backend.get(), std::move(*read), req.Before, want);
  }
  // Level and caller go to the ring with the query, while persisted entries are merged in
  // unfiltered and are sorted out by FilterLogEntries. A failed ring query counts as empty here,
  // so the persisted log can still answer.
  std::vector<logging::LogEntry> read = ring.QueryLogs(wendrel::gateway::LogQuery{req.Level, req.Caller, want})
                                            .value_or(std::vector<logging::LogEntry>{});
  if (static_cast<int>(read.size()) >= want) return read;
  return MergePersistedBackendLogs(backend.get(), std::move(read), "", want);
}

// The order is read, mask, filter, cut. Cutting comes last because the page size counts the
// entries that passed the filters.
zb::Result<domain::WorkspaceLogsQueryResp> QueryLogs(const wa::PureContextPtr& ctx,
                                                     const domain::WorkspaceLogsQueryReq& req) {
  const int n = LogsPageSize(req);
  zb::Result<std::vector<logging::LogEntry>> read;
  // Every other source name, the empty one included, means the service log.
  if (EqualFold(req.Source, "console")) {
    auto console = Resource<logging::ConsoleStore>(ctx, kResourceConsole);
    if (!console) return zb::Fail(std::string(kErrConsoleMissing));
    read = QueryConsole(*console, req, n);
  } else {
    auto ring = Resource<logging::Ring>(ctx, kResourceLogRing);
    if (!ring) return zb::Fail(std::string(kErrRingMissing));
    read = QueryService(ctx, *ring, req, n);
  }
  if (!read) return zb::Fail(read.error());
  // Masked before the filters read them, so that a search for a secret's
  // text finds nothing.
  for (logging::LogEntry& e : *read) MaskLogEntry(e);
  domain::WorkspaceLogsQueryResp out;
  out.Items = FilterLogEntries(*read, req);
  // With n = 200 up to 201 entries were read. If all of them pass, the oldest is dropped and marks
  // the page as truncated.
  if (static_cast<int>(out.Items.size()) > n) {
    out.Items.erase(out.Items.begin(), out.Items.end() - n);
    out.Truncated = true;
    // Taken after the cut, so it is the oldest entry shown. Before is exclusive, so the next page
    // starts just below it. Without a cut the cursor stays empty.
    out.NextBefore = out.Items.front().Timestamp;
  }
  return out;
}

}  // namespace

int LogsPageSize(const domain::WorkspaceLogsQueryReq& req) {
  const int n = req.Tail > 0 ? req.Tail : req.Limit;
  // Out of range means the full page, not the nearest bound: both -3 and 1000 give 200. A Tail of
  // 500 also gives 200 and does not fall back to Limit.
  return n < 1 || n > kLogsPageMax ? kLogsPageMax : n;
}

std::vector<logging::LogEntry> MergePersistedBackendLogs(logging::BackendLogSource* source,
                                                         std::vector<logging::LogEntry> entries,
                                                         std::string_view cursor, int count) {
  if (!source || count <= 0) return entries;
  zb::Result<std::vector<logging::LogEntry>> persisted =
      cursor.empty() ? source->Tail(count) : source->QueryBefore(cursor, count);
  // A failed read of the persisted log is not reported; the query goes on with what the ring had.
  if (!persisted || persisted->empty()) return entries;
  // Persisted entries go first, so of two equal entries the persisted copy is kept, and the stable
  // sort leaves it ahead of ring entries with the same timestamp.
  std::vector<logging::LogEntry> joined = std::move(*persisted);
  joined.insert(joined.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  std::set<std::string> seen;
  std::vector<logging::LogEntry> out;
  out.reserve(joined.size());
  for (logging::LogEntry& e : joined) {
    // The key is built and inserted before the entry is moved, so it never reads a moved-from
    // entry.
    if (seen.insert(e.Timestamp + "|" + e.Message).second) out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const logging::LogEntry& a, const logging::LogEntry& b) { return a.Timestamp < b.Timestamp; });
  // With 15 distinct entries and a count of 11, the four oldest at the front go.
  if (static_cast<int>(out.size()) > count) out.erase(out.begin(), out.end() - count);
  return out;
}

// An empty filter lets everything through. Level must match as a whole, caller and message match
// as substrings, and all three ignore ASCII letter case.
std::vector<domain::WorkspaceLogEntry> FilterLogEntries(const std::vector<logging::LogEntry>& entries,
                                                        const domain::WorkspaceLogsQueryReq& req) {
  const std::string caller = Lower(req.Caller);
  const std::string message = Lower(req.Message);
  std::vector<domain::WorkspaceLogEntry> out;
  for (const logging::LogEntry& e : entries) {
    // Strictly older than the cursor, compared as text and not as time, so a cursor that is no
    // timestamp is not an error here.
    if (!req.Before.empty() && !(e.Timestamp < req.Before)) continue;
    if (!req.Level.empty() && !EqualFold(e.Level, req.Level)) continue;
    if (!caller.empty() && Lower(e.Caller).find(caller) == std::string::npos) continue;
    if (!message.empty() && Lower(e.Message).find(message) == std::string::npos) continue;
    domain::WorkspaceLogEntry w;
    w.Timestamp = e.Timestamp;
    w.Level = e.Level;
    w.Caller = e.Caller;
    w.Message = e.Message;
    w.Fields = e.Fields;
    // Without a caller the file and line keep their defaults.
    if (!e.Caller.empty()) std::tie(w.CallerFile, w.CallerLine) = SplitLogCaller(e.Caller);
    out.push_back(std::move(w));
  }
  return out;
}

std::pair<std::string, std::int64_t> SplitLogCaller(std::string_view caller) {
  if (caller.empty()) return {"", 0};
  // The last colon, because a path may hold one itself: "C:/x/b.cpp:7" gives "C:/x/b.cpp" and 7.
  const std::size_t colon = caller.rfind(':');
  if (colon == std::string_view::npos) return {std::string(caller), 0};
  std::int64_t line = 0;
  const char* first = caller.data() + colon + 1;
  const char* last = caller.data() + caller.size();
  auto [ptr, ec] = std::from_chars(first, last, line);
  // The number must reach the end of the text. "12x" reads as 12 but stops at the x, so the line
  // is 0; the file name is kept all the same.
  if (ec != std::errc() || ptr != last) line = 0;
  return {std::string(caller.substr(0, colon)), line};
}

void AddLogsHandlers(HandlerMap& h) {
  h.emplace(
      "workspace.logs_query",
      [](const wa::PureContextPtr& c, domain::WorkspaceLogsQueryReq req) -> zb::Result<domain::WorkspaceLogsQueryResp> {
        return QueryLogs(c, req);
      });
}

}  // namespace quillnest::workspace
