// The crawl task model: a crawl's configuration and its checks, and one
// task with its five-state life cycle, its breadth-first frontier, the set
// of crawled addresses, the page results and the domain scope that decides
// which discovered links may be queued.
//
// Everything here is plain data and methods on one task: nothing locks,
// persists or calls another actor. The crawler service serialises every
// access under its own lock.
//
// Guarantees:
//   - only http and https addresses are ever queued: a seed of another
//     scheme fails validation and such links are skipped, so a crawl never
//     loads local files or browser-internal pages;
//   - the frontier holds no address twice and none that was crawled when it
//     was queued; it is first in, first out, so pages are visited breadth
//     first;
//   - every frontier entry carries its link depth (seeds 0); with a
//     `MaxDepth` above 0 no link deeper than it is queued (0: no bound);
//   - a terminal task ("done", "failed", "cancelled") never changes state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/domain/gen/crawl.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::crawl {

inline constexpr std::string_view kModeHiddenWindow = "hidden_window";
inline constexpr std::string_view kModePerformance = "performance";
inline constexpr std::string_view kExtractSchemaPage = "BrowserCrawlPageResult";

// A task's state. The last three are terminal.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateAwaitingLogin = "awaiting_login";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

bool IsTerminalState(std::string_view state);

// The configuration of one crawl, fixed when its task is made.
struct Config {
  std::vector<std::string> Seeds;
  std::int32_t MaxDepth = 0;
  std::int32_t MaxPages = 0;
  bool SameDomain = false;
  std::int32_t RateLimit = 0;  // seconds between one navigation's end and the next one's start
  std::string ExtractSchema;
  std::map<std::string, zarvo::schema::Any> ExtractSelectors;
  std::string Profile;
  std::string Mode;
  std::string InstanceID;
  std::map<std::string, zarvo::schema::Any> Extra;

  // The first failed check, in a fixed order; changes nothing.
  zarvo::base::Status Validate() const;
};
ZARVO_RECORD_DECLARE(Config);

// One crawl task. `FrontierDepth` runs beside `Frontier`, one depth per
// entry; a stored task without it reads as all depth 0.
struct Task {
  std::string ID;
  Config Cfg;
  std::string State;
  std::optional<std::vector<std::string>> CrawledURLs;  // absent until the first visit
  std::vector<std::string> Frontier;
  std::vector<std::int32_t> FrontierDepth;
  std::vector<domain::BrowserCrawlPageResult> Results;
  std::int32_t ResultCursor = 0;
  std::string LoginWallURL;
  std::string Error;
  zarvo::base::Time CreatedAt;
  zarvo::base::Time UpdatedAt;
  // Made by an administrator: its pages may lie on local, private or this
  // machine's own addresses. Set by the crawler from who asked, never from
  // a request.
  bool AnyAddress = false;

  bool IsTerminal() const { return IsTerminalState(State); }
  std::size_t CrawledCount() const { return CrawledURLs ? CrawledURLs->size() : 0; }

  // A legal change of state; see the table in task.cpp.
  zarvo::base::Status Transition(std::string_view target, std::string_view reason);
  zarvo::base::Status LoginDone() { return Transition(kStateRunning, ""); }
  zarvo::base::Status Cancel(std::string_view reason) { return Transition(kStateCancelled, reason); }
  zarvo::base::Status MarkFailed(std::string_view reason) { return Transition(kStateFailed, reason); }
  zarvo::base::Status MarkDone() { return Transition(kStateDone, ""); }

  // The next address and its depth, or nullopt for an empty frontier.
  struct Next {
    std::string url;
    std::int32_t depth = 0;
  };
  //
  // `seen`, when given, must hold exactly the crawled and the queued
  // addresses; it is kept so, and spares rebuilding that set per page.
  std::optional<Next> PopFrontier(std::unordered_set<std::string>* seen = nullptr);

  // Records one visit of `url` (found at `depth`) and queues the links in
  // scope; `result`, when given, is appended to the results. Answers how
  // many links were queued: the last ones of `Frontier`.
  std::size_t RecordCrawl(const std::string& url, const std::vector<std::string>& links, std::int32_t depth,
                          std::unordered_set<std::string>* seen = nullptr);
  std::size_t RecordCrawlResult(const std::string& url, const std::vector<std::string>& links, std::int32_t depth,
                                const std::optional<domain::BrowserCrawlPageResult>& result,
                                std::unordered_set<std::string>* seen = nullptr);

  // Replays a recorded visit: `url` leaves the frontier and is crawled, the
  // addresses queued then are queued again as they were, unchecked.
  void ReplayCrawl(const std::string& url, const std::vector<std::string>& queued,
                   const std::vector<std::int32_t>& queued_depth);
  // Takes `url` out of the frontier without a visit.
  void DropFromFrontier(const std::string& url);

  // Whether a link found on `base` may be queued.
  bool IsInDomain(std::string_view base, std::string_view link) const;
  std::set<std::string> SeedHosts() const;

  // Makes `FrontierDepth` as long as `Frontier` (zeros for missing ones).
  void AlignDepths();
};
ZARVO_RECORD_DECLARE(Task);

// A new task in "running" with the seeds as its frontier.
Task NewTask(std::string id, Config cfg);

// The host (with its port when one is written) in lower case; "" when the
// text does not parse or names none.
std::string HostOf(std::string_view url);

// The link resolved against `base` as text, or nullopt when it does not
// parse or is not a web address (http or https).
std::optional<std::string> ResolveWebLink(std::string_view base, std::string_view link);

}  // namespace quillnest::crawl
