// The crawl task model: validation, the state table, the frontier and the
// domain scope.
#include "pkg/actor/crawl/task/task.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

namespace quillnest::crawl {

namespace zb = zarvo::base;

// The json tags are the keys under which a configuration is stored, so renaming one makes stored
// tasks lose that value on reading. Keys without omitempty are written even when the value is
// zero.
ZARVO_RECORD_DEFINE(Config, "crawl", ZARVO_FIELD(Seeds, "Seeds", R"(json:"seeds")"),
                    ZARVO_FIELD(MaxDepth, "MaxDepth", R"(json:"max_depth")"),
                    ZARVO_FIELD(MaxPages, "MaxPages", R"(json:"max_pages")"),
                    ZARVO_FIELD(SameDomain, "SameDomain", R"(json:"same_domain")"),
                    ZARVO_FIELD(RateLimit, "RateLimit", R"(json:"rate_limit")"),
                    ZARVO_FIELD(ExtractSchema, "ExtractSchema", R"(json:"extract_schema,omitempty")"),
                    ZARVO_FIELD(ExtractSelectors, "ExtractSelectors", R"(json:"extract_selectors,omitempty")"),
                    ZARVO_FIELD(Profile, "Profile", R"(json:"profile,omitempty")"),
                    ZARVO_FIELD(Mode, "Mode", R"(json:"mode")"),
                    ZARVO_FIELD(InstanceID, "InstanceID", R"(json:"instance_id,omitempty")"),
                    ZARVO_FIELD(Extra, "Extra", R"(json:"extra,omitempty")"));

// The member Cfg is stored as "config". CrawledURLs has no omitempty, so a task without a visit
// stores "crawled_urls":null. FrontierDepth may be missing from stored text, which is why the
// frontier methods call AlignDepths before they use it.
ZARVO_RECORD_DEFINE(Task, "crawl", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
                    ZARVO_FIELD(Cfg, "Config", R"(json:"config")"), ZARVO_FIELD(State, "State", R"(json:"state")"),
                    ZARVO_FIELD(CrawledURLs, "CrawledURLs", R"(json:"crawled_urls")"),
                    ZARVO_FIELD(Frontier, "Frontier", R"(json:"frontier")"),
                    ZARVO_FIELD(FrontierDepth, "FrontierDepth", R"(json:"frontier_depth,omitempty")"),
                    ZARVO_FIELD(Results, "Results", R"(json:"results,omitempty")"),
                    ZARVO_FIELD(ResultCursor, "ResultCursor", R"(json:"result_cursor")"),
                    ZARVO_FIELD(LoginWallURL, "LoginWallURL", R"(json:"login_wall_url,omitempty")"),
                    ZARVO_FIELD(Error, "Error", R"(json:"error,omitempty")"),
                    ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"created_at")"),
                    ZARVO_FIELD(UpdatedAt, "UpdatedAt", R"(json:"updated_at")"),
                    ZARVO_FIELD(AnyAddress, "AnyAddress", R"(json:"any_address,omitempty")"));

namespace {

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which a plain char can hold for non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Schemes are compared without regard to case, so "HTTPS" passes as well.
bool IsWebScheme(std::string_view scheme) {
  const std::string s = Lower(scheme);
  return s == "http" || s == "https";
}

// The legal changes of state; every other pair is refused.
//
//   running        -> awaiting_login  the engine met a login wall
//   running        -> done            page limit reached or frontier empty
//   running        -> failed          the engine failed
//   running        -> cancelled       the cancel call
//   awaiting_login -> running         the login-done call
//   awaiting_login -> failed          the internal update call
//   awaiting_login -> cancelled       the cancel call
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTransitions{{
    {kStateRunning, kStateAwaitingLogin},
    {kStateRunning, kStateDone},
    {kStateRunning, kStateFailed},
    {kStateRunning, kStateCancelled},
    {kStateAwaitingLogin, kStateRunning},
    {kStateAwaitingLogin, kStateFailed},
    {kStateAwaitingLogin, kStateCancelled},
}};

}  // namespace

// Has to agree with kTransitions: a state named here must not start a row there, because
// Transition refuses terminal states before it looks at the table.
bool IsTerminalState(std::string_view state) {
  return state == kStateDone || state == kStateFailed || state == kStateCancelled;
}

zb::Status Config::Validate() const {
  if (Seeds.empty()) return zb::Fail(zb::Error("crawl: seeds must contain at least one URL"));
  // Empty seeds get a pass of their own before any seed is parsed. For {"a", "", "b"} the answer
  // is therefore the empty-URL message and not a complaint about "a".
  for (const auto& s : Seeds) {
    if (s.empty()) return zb::Fail(zb::Error("crawl: seeds must not contain empty URLs"));
  }
  // A crawl loads what it is given in a browser: only web pages, never
  // local files or the browser's own pages.
  for (const auto& s : Seeds) {
    auto parsed = boost::urls::parse_uri(s);
    if (!parsed || !IsWebScheme(parsed->scheme()) || parsed->encoded_host().empty()) {
      return zb::Fail(zb::Error(fmt::format("crawl: seed {:?} must be an http(s) URL", s)));
    }
  }
  if (MaxDepth < 0) return zb::Fail(zb::Error("crawl: max_depth must be >= 0"));
  // Unlike max_depth, where 0 means no bound, a page limit of 0 is an error.
  if (MaxPages <= 0) return zb::Fail(zb::Error("crawl: max_pages must be > 0"));
  // An empty mode passes because NewTask fills it in. The comparison is exact, so "Performance" is
  // refused.
  if (!Mode.empty() && Mode != kModeHiddenWindow && Mode != kModePerformance) {
    return zb::Fail(zb::Error(fmt::format("crawl: mode {:?} is not recognized (hidden_window, performance)", Mode)));
  }
  if (RateLimit < 0) return zb::Fail(zb::Error("crawl: rate_limit must be >= 0"));
  if (!ExtractSchema.empty() && ExtractSchema != kExtractSchemaPage) {
    return zb::Fail(zb::Error(
        fmt::format("crawl: extract.schema {:?} is not supported in v1 (BrowserCrawlPageResult)", ExtractSchema)));
  }
  return {};
}

// Does not validate: a caller that needs the rules of Config::Validate must run it first.
// CrawledURLs stays absent until a visit is recorded.
Task NewTask(std::string id, Config cfg) {
  Task t;
  t.ID = std::move(id);
  // Whatever is not exactly "performance", the empty text included, becomes hidden_window.
  if (cfg.Mode != kModePerformance) cfg.Mode = std::string(kModeHiddenWindow);
  std::unordered_set<std::string> seen;
  for (const auto& s : cfg.Seeds) {
    // insert reports false in second for a text it already holds, so a repeated seed is skipped
    // and the first one keeps its place. Seeds are compared as written, without normalising.
    if (s.empty() || !seen.insert(s).second) continue;
    t.Frontier.push_back(s);
  }
  t.FrontierDepth.assign(t.Frontier.size(), 0);
  // The move has to follow the loop, which still reads cfg.Seeds.
  t.Cfg = std::move(cfg);
  t.State = std::string(kStateRunning);
  t.CreatedAt = zb::Time::Now();
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// The terminal check runs first, so asking a failed task to fail again is an error and not a
// no-op. A refused change leaves State, Error and UpdatedAt as they were.
zb::Status Task::Transition(std::string_view target, std::string_view reason) {
  if (IsTerminal()) {
    return zb::Fail(zb::Error(fmt::format("crawl: cannot transition from terminal state {:?}", State)));
  }
  // Asking for the current state succeeds without touching UpdatedAt or Error.
  if (target == State) return {};
  const bool legal = std::any_of(kTransitions.begin(), kTransitions.end(),
                                 [&](const auto& p) { return p.first == State && p.second == target; });
  if (!legal) {
    return zb::Fail(zb::Error(fmt::format("crawl: invalid transition from {:?} to {:?}", State, target)));
  }
  // The reason is copied before any member changes, since the view may point into this task's own
  // Error.
  std::string why(reason);
  if (target == kStateFailed && why.empty()) why = "unknown error";
  State = std::string(target);
  // Error is overwritten even by an empty reason, so cancelling with "" clears an earlier text.
  // Changes to other states leave Error alone.
  if (target == kStateFailed || target == kStateCancelled) Error = std::move(why);
  UpdatedAt = zb::Time::Now();
  return {};
}

// Also cuts off surplus depths. Code that indexes both lists relies on equal lengths: without this
// call, a stored task with no depths would make PopFrontier read the front of an empty vector.
void Task::AlignDepths() { FrontierDepth.resize(Frontier.size(), 0); }

// Popping does not mark the address as crawled. Until RecordCrawl is called for it, the address is
// in neither list, and a link to it could be queued again.
std::optional<Task::Next> Task::PopFrontier(std::unordered_set<std::string>* seen) {
  if (Frontier.empty()) return std::nullopt;
  AlignDepths();
  // The text is moved out before the erase destroys its element. Both lists then lose their first
  // entry, so they stay aligned.
  Next next{std::move(Frontier.front()), FrontierDepth.front()};
  Frontier.erase(Frontier.begin());
  FrontierDepth.erase(FrontierDepth.begin());
  // The frontier never holds a crawled address, so the popped one is now
  // neither crawled nor queued.
  if (seen) seen->erase(next.url);
  UpdatedAt = zb::Time::Now();
  return next;
}

namespace {

// Removes every frontier entry equal to `url`; whether there was one.
bool EraseQueued(std::vector<std::string>& frontier, std::vector<std::int32_t>& depths, const std::string& url) {
  // Expects both lists to have the same length, so callers align them first.
  bool found = false;
  // The index stands still after an erase because the next entry has moved into its place.
  // Advancing there would skip the second of two equal neighbours.
  for (std::size_t i = 0; i < frontier.size();) {
    if (frontier[i] == url) {
      frontier.erase(frontier.begin() + static_cast<std::ptrdiff_t>(i));
      depths.erase(depths.begin() + static_cast<std::ptrdiff_t>(i));
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace

// Works in three steps: take url out of the frontier, enter it as crawled, then resolve and filter
// its links. New links go to the end in page order, which is what makes the crawl breadth first
// and lets a caller find them by the returned count.
std::size_t Task::RecordCrawl(const std::string& url, const std::vector<std::string>& links, std::int32_t depth,
                              std::unordered_set<std::string>* seen_index) {
  AlignDepths();
  // The answer is kept because a given seen set still holds a queued url after this erase and
  // cannot tell queued from crawled.
  const bool was_queued = EraseQueued(Frontier, FrontierDepth, url);
  if (!CrawledURLs) CrawledURLs.emplace();
  std::unordered_set<std::string> local;
  // Without a kept set, one is built from both lists on each call, after url has left the
  // frontier.
  if (!seen_index) {
    local.insert(CrawledURLs->begin(), CrawledURLs->end());
    local.insert(Frontier.begin(), Frontier.end());
  }
  std::unordered_set<std::string>& seen = seen_index ? *seen_index : local;
  // A queued address is never crawled; any other one is crawled when seen.
  if (was_queued || !seen.contains(url)) CrawledURLs->push_back(url);
  // Entered before the links are read, so a page that links to itself is not queued again.
  seen.insert(url);
  const std::int32_t link_depth = depth + 1;
  // With a MaxDepth of 1, a seed at depth 0 gives its links depth 1 and they are queued. A page at
  // depth 1 would give 2, so its links are dropped.
  std::size_t queued = 0;
  // Links deeper than the bound are not queued at all; 0 means no bound.
  if (Cfg.MaxDepth <= 0 || link_depth <= Cfg.MaxDepth) {
    for (const auto& link : links) {
      std::optional<std::string> resolved = ResolveWebLink(url, link);
      // A link enters the set only after it has passed the scope check. Adding refused links would
      // break the rule that the set holds exactly the crawled and the queued addresses.
      if (!resolved || seen.contains(*resolved) || !IsInDomain(url, *resolved)) continue;
      // The set takes its copy before the next line moves the text away.
      seen.insert(*resolved);
      Frontier.push_back(std::move(*resolved));
      FrontierDepth.push_back(link_depth);
      ++queued;
    }
  }
  // Counts crawled addresses, not entries of Results, so a repeated visit does not advance it.
  ResultCursor = static_cast<std::int32_t>(CrawledURLs->size());
  UpdatedAt = zb::Time::Now();
  return queued;
}

std::size_t Task::RecordCrawlResult(const std::string& url, const std::vector<std::string>& links, std::int32_t depth,
                                    const std::optional<domain::BrowserCrawlPageResult>& result,
                                    std::unordered_set<std::string>* seen) {
  const std::size_t queued = RecordCrawl(url, links, depth, seen);
  // A visit without a result still counts as crawled, so Results can be shorter than CrawledURLs
  // and the two cannot be paired by index.
  if (result) Results.push_back(*result);
  return queued;
}

// Gives the same lists as RecordCrawl when queued holds the addresses that visit added, in order.
// Scope, depth and duplicates are not checked again, so the caller must pass what was recorded.
// UpdatedAt and Results are left alone.
void Task::ReplayCrawl(const std::string& url, const std::vector<std::string>& queued,
                       const std::vector<std::int32_t>& queued_depth) {
  AlignDepths();
  const bool was_queued = EraseQueued(Frontier, FrontierDepth, url);
  if (!CrawledURLs) CrawledURLs.emplace();
  if (was_queued || std::find(CrawledURLs->begin(), CrawledURLs->end(), url) == CrawledURLs->end()) {
    CrawledURLs->push_back(url);
  }
  for (std::size_t i = 0; i < queued.size(); ++i) {
    Frontier.push_back(queued[i]);
    FrontierDepth.push_back(i < queued_depth.size() ? queued_depth[i] : 0);
  }
  ResultCursor = static_cast<std::int32_t>(CrawledURLs->size());
}

// An address that is not queued changes nothing. No seen set is passed in, so a caller that keeps
// one has to remove the address from it.
void Task::DropFromFrontier(const std::string& url) {
  AlignDepths();
  (void)EraseQueued(Frontier, FrontierDepth, url);
}

// The fragment stays part of the text, so "/b" and "b#x" count as two addresses.
std::optional<std::string> ResolveWebLink(std::string_view base, std::string_view link) {
  auto ref = boost::urls::parse_uri_reference(link);
  if (!ref) return std::nullopt;
  if (ref->has_scheme()) {
    if (!IsWebScheme(ref->scheme())) return std::nullopt;
    boost::urls::url out(*ref);
    out.normalize_path();
    return std::string(out.buffer());
  }
  // A link without a scheme takes it from the base, so the base must itself be an http or https
  // address. This also covers links of the form "//host/path".
  auto b = boost::urls::parse_uri(base);
  if (!b || !IsWebScheme(b->scheme())) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

// The scheme is not part of the answer, so http and https on one host compare equal. A written
// port is: "h.test:8080" differs from "h.test".
std::string HostOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority()) return "";
  return Lower(parsed->encoded_host_and_port());
}

std::set<std::string> Task::SeedHosts() const {
  std::set<std::string> out;
  for (const auto& s : Cfg.Seeds) {
    if (std::string h = HostOf(s); !h.empty()) out.insert(std::move(h));
  }
  return out;
}

bool Task::IsInDomain(std::string_view base, std::string_view link) const {
  // Without the domain rule this answers true before looking at the link, even for one that is no
  // web address. RecordCrawl therefore calls ResolveWebLink first.
  if (!Cfg.SameDomain) return true;
  std::optional<std::string> resolved = ResolveWebLink(base, link);
  if (!resolved) return false;
  const std::string host = HostOf(*resolved);
  if (host.empty()) return false;
  // A link may go to the host of any seed, not just to that of the page it was found on.
  // Subdomains do not match, since whole hosts are compared.
  const std::set<std::string> hosts = SeedHosts();
  return hosts.contains(host);
}

}  // namespace quillnest::crawl
