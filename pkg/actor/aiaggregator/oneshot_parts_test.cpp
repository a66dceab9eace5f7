// The rules behind the pool's one-shot calls, tested apart from the actor:
// media unit choice and its explanations, summary budgets, title
// extraction, the recognition cache and image texts, unit views and
// dispatch activity, the child lookup cache and chunk decoding.
#include <gtest/gtest.h>

#include "pkg/actor/aiaggregator/images/images.h"
#include "pkg/actor/aiaggregator/intent/intent_extract.h"
#include "pkg/actor/aiaggregator/media/media_resolve.h"
#include "pkg/actor/aiaggregator/nested/nested.h"
#include "pkg/actor/aiaggregator/oneshot/summarize.h"
#include "pkg/actor/aiaggregator/status/status.h"
#include "zarvo/transport/json.h"

namespace quillnest::aiaggregator::oneshot_parts {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The ID is put together before provider and model are moved from; built after the moves it would
// read emptied strings. Its "provider::model" form is also the key of the health table in the
// status test.
CallableUnit Unit(std::string provider, std::string model, std::string modality = "chat") {
  CallableUnit u;
  u.ID = provider + "::" + model;
  u.ProviderName = std::move(provider);
  u.Model = std::move(model);
  u.Modality = std::move(modality);
  return u;
}

TEST(MediaResolve, FindsTheFirstUsableUnitOfTheModalityOrExplainsWhyNone) {
  const std::int64_t now = 1000;
  CallableUnit windowed = Unit("g", "img-2", "image");
  // The window ends at 1060, so at 1000 the unit is unusable, and at exactly now + 60 it is usable
  // again, as the check after the loop shows.
  windowed.DisableUntil = now + 60;
  CallableUnit off = Unit("g", "img-3", "image");
  off.Disabled = true;
  // The windowed and the disabled image units stand before img-1 on purpose: an unpinned search
  // has to pass over both, and over the chat unit, to reach it.
  const std::vector<CallableUnit> units = {Unit("a", "chat-1"), windowed, off, Unit("g", "img-1", "image"),
                                           Unit("v", "vid-1", "video")};
  struct Case {
    const char* name;
    const MediaKind& kind;
    std::string provider, model;
    std::string found;  // model, or empty
    std::string diag;
  };
  // An empty provider or model matches anything. A pin that matches units of another modality is
  // told which modality it hit, a pin that matches an unusable unit is told to wait or re-enable
  // it, and a pin that matches nothing, as "G" against "g", is told so.
  const Case cases[] = {
      {"any image unit", kImageMedia, "", "", "img-1", ""},
      {"any video unit", kVideoMedia, "", "", "vid-1", ""},
      {"video never answers for image", kImageMedia, "v", "", "",
       R"(model "" on provider "v" is a "video" model, not image-generation)"},
      {"a chat model named by provider", kImageMedia, "a", "", "",
       R"(model "" on provider "a" is a "chat" model, not image-generation)"},
      {"inside its window", kImageMedia, "g", "img-2", "",
       "image-generation unit g/img-2 is disabled or cooling down — re-enable it or wait out the disable window"},
      {"disabled", kImageMedia, "g", "img-3", "",
       "image-generation unit g/img-3 is disabled or cooling down — re-enable it or wait out the disable window"},
      {"names are exact", kImageMedia, "G", "", "",
       R"(no unit matches provider "G" model "" — check provider settings)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallableUnit* u = FindMediaUnit(units, c.kind.modality, c.provider, c.model, now);
    EXPECT_EQ(u ? u->Model : "", c.found);
    // The explanation is asked for only when the search found nothing, so the rows that find a
    // unit leave diag empty.
    if (!u) {
      EXPECT_EQ(MediaResolveDiag(units, c.provider, c.model, c.kind.modality, c.kind.example_model, now), c.diag);
    }
  }
  // Once the window has passed, the same unit answers.
  EXPECT_EQ(FindMediaUnit(units, "image", "g", "img-2", now + 60)->Model, "img-2");
  // With no units at all the message is about adding a provider, not about a pin that failed to
  // match.
  EXPECT_EQ(MediaResolveDiag({}, "", "", "image", kImageMedia.example_model, now),
            "no image-generation units available — add a provider with a image model (e.g. gemini-2.5-flash-image)");
}

TEST(Summaries, TheDeadlineGrowsWithTheEstimate) {
  // Zero and negative estimates take the 60 s floor, doubled to 120. 9999 holds no whole 10,000
  // and stays there, while 10000 holds one: 60 + 30 = 90, doubled to 180. 1000000 would give 3060
  // s but is cut to 300, doubled to 600.
  const std::pair<std::int64_t, int> cases[] = {{-5, 120},     {0, 120},      {9999, 120},   {10000, 180},
                                                {25000, 240},  {59999, 420},  {80000, 600},  {1000000, 600}};
  for (auto [tokens, seconds] : cases) {
    EXPECT_EQ(SummaryDeadline(tokens), std::chrono::seconds(seconds)) << tokens;
  }
  domain::SendSessionMessageReq req;
  EXPECT_EQ(SummaryTokenEstimate(req), 0);
  req.System = "a system text";
  domain::ChatMessage m;
  domain::ContentBlock b;
  b.Text = "some words here";
  b.Input = "not counted at all, however long it is";
  m.Content.push_back(b);
  req.Messages.push_back(m);
  const std::int64_t with_text = SummaryTokenEstimate(req);
  // The request is otherwise unchanged, so an equal estimate means the long Input never entered
  // the sum.
  req.Messages[0].Content[0].Input.clear();
  EXPECT_EQ(SummaryTokenEstimate(req), with_text);
  // The message text must add to the sum; with the system text alone the estimate has to be
  // smaller.
  EXPECT_GT(with_text, SummaryTokenEstimate(domain::SendSessionMessageReq{.System = "a system text"}));
}

// Feeds the chunks in order; the title and the index of the chunk that
// completed it (-1: never).
std::pair<std::string, int> Extract(const std::vector<std::string>& chunks) {
  // One extractor serves all the chunks, since it has to remember a marker or think tag that was
  // cut off at the end of the chunk before.
  IntentExtractor x;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto [done, title] = x.FeedText(chunks[i]);
    // Stops at the first completed title, so later chunks are never fed; the "ignored" chunk of
    // the first case stays unread.
    if (done) return {title, static_cast<int>(i)};
  }
  return {"", -1};
}

TEST(IntentExtraction, ReadsTheMarkedTitleFromAnyChunking) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string title;
    int at;
  };
  const std::string open(kIntentOpen), close(kIntentClose);
  // A title ends at the close marker, at a line break or at the ideographic full stop, whichever
  // the case supplies. A line break before the open marker ends nothing. In the first case the
  // close marker is complete only with the fourth chunk, hence index 3.
  const Case cases[] = {
      {"markers split across chunks", {open.substr(0, 5), open.substr(5) + " Fix the", " build " + close.substr(0, 4), close.substr(4), "ignored"}, "Fix the build", 3},
      {"text and a line before the marker", {"Sure, here it is.\n", open + "Plan trip\nmore"}, "Plan trip", 1},
      {"the ideographic full stop ends it", {open + "整理代码。然后"}, "整理代码", 0},
      {"a title in a think block is not seen", {"<thi", "nk>" + open + "hidden" + close + "</think>", open + "shown" + close}, "shown", 2},
      {"no markers", {"yes\nbecause"}, "", -1},
      {"a bare marker start never closes", {"【IN"}, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the index along with the title also catches a title that is reported too early or
    // too late.
    EXPECT_EQ(Extract(c.chunks), std::make_pair(c.title, c.at));
  }
}

TEST(IntentExtraction, TagAndTitleCleaning) {
  // StripThinkTags removes the tags of a pair and keeps what is between them; a closing tag
  // without an opening one is left as it stands.
  EXPECT_EQ(StripThinkTags("a</think>b"), "a</think>b");
  EXPECT_EQ(StripThinkTags("<think>why</think> ok"), "why ok");
  // WithoutThinkBlocks drops the content too. The text is complete here, so a trailing "<" is kept
  // as plain text, and a block that never closes swallows everything up to the end.
  EXPECT_EQ(WithoutThinkBlocks("<think>why</think> ok <"), " ok <");
  EXPECT_EQ(WithoutThinkBlocks("ok <think>never closed"), "ok ");
  ThinkFilter f;
  // The filter works on a stream, so "<th" is held back as a possible tag start. The next chunk
  // completes the tag, drops x and holds "</thi"; the third closes the block and lets "two"
  // through.
  EXPECT_EQ(f.Feed("one <th"), "one ");
  EXPECT_EQ(f.Feed("ink>x</thi"), "");
  EXPECT_EQ(f.Feed("nk>two"), "two");
  // With two open markers the title starts after the later one and runs to the close marker, and
  // the spaces around it are trimmed.
  EXPECT_EQ(SanitizeIntentTitle("  " + std::string(kIntentOpen) + "a" + std::string(kIntentOpen) + " b " +
                                std::string(kIntentClose) + "c "),
            "b");
}

TEST(Images, CacheKeysAndTexts) {
  // SHA-256 of the prompt, a zero byte and the image.
  EXPECT_EQ(ImageRecognitionCacheKey("p", "i"), "dbbdf3158e19ccf68f489c471fb193445af621ddcd5979eb32ab42bc55479d01");
  EXPECT_NE(ImageRecognitionCacheKey("q", "i"), ImageRecognitionCacheKey("p", "i"));
  // Both pairs join to "pi" without a separator. The zero byte keeps them apart: "pi", zero
  // against "p", zero, "i".
  EXPECT_NE(ImageRecognitionCacheKey("pi", ""), ImageRecognitionCacheKey("p", "i"));
  // Without a message ID there is nothing to refer to, so the text comes back unchanged whatever
  // the index.
  EXPECT_EQ(ImageRefSuffix("x", "", 3), "x");
  EXPECT_EQ(ImageRefSuffix("x", "m7", 1), "x\n[image ref: msg:m7:1]");
  EXPECT_EQ(PinSuffix("p", "m"), " matching pin p/m");
  EXPECT_EQ(PinSuffix("p", ""), " matching pin provider p");
  EXPECT_EQ(PinSuffix("", "m"), " matching pin model m");
  EXPECT_EQ(PinSuffix("", ""), "");
}

TEST(Images, TheCacheKeepsTheLast64AddedFirstInFirstOut) {
  RecognitionCache cache;
  const auto resp = [](std::string t) { return domain::AIAggregatorImageRecognizeResp{std::move(t), "m", "p"}; };
  for (int i = 0; i < 64; ++i) cache.Store("k" + std::to_string(i), resp("v"));
  // A hit and a second store keep the first key's place.
  EXPECT_TRUE(cache.Lookup("k0"));
  // Storing a present key replaces its value but does not move it to the back of the queue.
  cache.Store("k0", resp("again"));
  EXPECT_EQ(cache.Lookup("k0")->Text, "again");
  // This is the 65th distinct key, so the oldest one has to go. That is k0, although it was just
  // looked up and rewritten; a least-recently-used cache would have dropped k1 instead.
  cache.Store("k64", resp("v"));
  EXPECT_EQ(cache.Size(), 64u);
  EXPECT_FALSE(cache.Lookup("k0"));
  EXPECT_TRUE(cache.Lookup("k1"));
  EXPECT_TRUE(cache.Lookup("k64"));
}

TEST(Images, TheVisionBindingPrefersAPool) {
  domain::MediaActiveAccountResp r;
  EXPECT_FALSE(VisionPinFromMedia(r));
  // The account's own provider does not count as a binding, and a bound provider without a model
  // is not enough either; the pin appears once both are set.
  r.Account.Provider = "acct";
  r.BoundProvider = "p";
  EXPECT_FALSE(VisionPinFromMedia(r));
  r.BoundModel = "m";
  EXPECT_EQ(VisionPinFromMedia(r)->Model, "m");
  // The bound provider and model are still set here. The pool wins over them, and the pin's
  // provider comes back empty so that the two kinds of binding do not mix.
  r.BoundAggregator = "pool";
  std::optional<VisionPin> pin = VisionPinFromMedia(r);
  EXPECT_EQ(pin->Aggregator, "pool");
  EXPECT_EQ(pin->Provider, "");
}

TEST(Images, TheVisionBindingIsReadAgainOnlyWhenMissingOrAMinuteOld) {
  VisionPinCache cache;
  int reads = 0;
  std::optional<VisionPin> answer;
  // Captures by reference, so each step can change the answer before Get is called, and reads
  // counts just the calls that reached the fetch.
  const VisionPinCache::Fetch fetch = [&] {
    ++reads;
    return answer;
  };
  const zb::Time t0 = zb::Time::Unix(1000);
  struct Step {
    std::int64_t at;  // seconds after t0
    bool bound;       // what the media service answers
    int want_reads;
  };
  // Age runs from the last read, not from t0. The binding read at second 1 is 29 s old at second
  // 30 and is kept; at second 61 it is exactly 60 s old, which is already too old.
  const Step steps[] = {
      {0, false, 1},   // nothing cached: read
      {1, true, 2},    // none was bound: read again
      {30, false, 2},  // bound and fresh: kept
      {61, false, 3},  // a minute old: read again
  };
  for (const Step& st : steps) {
    answer = st.bound ? std::optional<VisionPin>(VisionPin{.Provider = "p", .Model = "m", .Aggregator = ""})
                      : std::nullopt;
    (void)cache.Get(t0.Add(std::chrono::seconds(st.at)), fetch);
    EXPECT_EQ(reads, st.want_reads) << "at " << st.at;
  }
}

TEST(Status, UnitViewsShowHealthAsItStandsNow) {
  // One instant is used for building the table and for the views, so the cooldowns 20 s ahead and
  // 1 s past do not depend on how long the test runs.
  const zb::Time now = zb::Time::Now();
  CallableUnit cooling = Unit("a", "cool");
  CallableUnit ended = Unit("a", "ended");
  CallableUnit off = Unit("a", "off");
  off.Disabled = true;
  CallableUnit fresh = Unit("a", "fresh");
  CallableUnit child;
  child.ID = "agg:c";
  child.AggregatorID = "c";
  HealthTable health;
  health["a::cool"] = {.provider = "a", .model = "cool", .state = "cooling_down", .reason = "rate_limit",
                       .cooldown_until = now.Add(std::chrono::seconds(20)), .consecutive_failures = 2};
  // The table still says cooling_down, but the time ran out a second ago. The view must show the
  // unit as healthy with no reason, while its count of 3 failures remains.
  health["a::ended"] = {.provider = "a", .model = "ended", .state = "cooling_down", .reason = "availability",
                        .cooldown_until = now.Add(std::chrono::seconds(-1)), .consecutive_failures = 3};
  health["a::off"] = {.provider = "a", .model = "off", .state = "disabled", .reason = "auth", .consecutive_failures = 1};
  // The three z entries belong to no unit of the list. Only the one that is still down gets a view
  // of its own, marked on demand; the expired cooldown and the healthy entry are left out.
  health["z::down"] = {.provider = "z", .model = "down", .state = "disabled", .reason = "auth", .consecutive_failures = 4};
  health["z::over"] = {.provider = "z", .model = "over", .state = "cooling_down", .reason = "x",
                       .cooldown_until = now.Add(std::chrono::seconds(-1))};
  health["z::ok"] = {.provider = "z", .model = "ok", .state = "healthy"};
  std::map<std::string, llmclient::AggregatorHealth> pools;
  pools["c"] = {.aggregator_id = "c", .state = "unavailable", .unavailable_until = now.Add(std::chrono::seconds(30))};
  domain::DispatchActivity act;
  act.State = "in_use";
  const auto views = BuildUnitViews(
      {cooling, ended, off, fresh, child}, health, pools, [](const std::string& id) { return id == "c"; },
      [&](const CallableUnit& u) { return u.ID == "a::fresh" ? std::optional(act) : std::nullopt; }, now, 77);
  // Five listed units in their given order, then z::down. An assertion that stops the test is
  // needed, as the loop indexes want by the position in views.
  ASSERT_EQ(views.size(), 6u);
  struct Want {
    std::string id, state, reason, recovery;
    bool cooldown;
    int failures;
  };
  const Want want[] = {{"a::cool", "cooling_down", "rate_limit", "cooldown", true, 2},
                       {"a::ended", "healthy", "", "", false, 3},
                       {"a::off", "disabled", "auth", "manual_or_balance_refresh", false, 1},
                       {"a::fresh", "healthy", "", "", false, 0},
                       {"agg:c", "disabled", "availability", "cooldown", true, 0},
                       {"z::down", "disabled", "auth", "manual_or_balance_refresh", false, 4}};
  for (std::size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(views[i].ID, want[i].id);
    EXPECT_EQ(views[i].HealthState, want[i].state);
    EXPECT_EQ(views[i].HealthReason, want[i].reason);
    // The nested pool at index 4 is the exception: its reason shows as the health reason, but its
    // cooldown reason stays empty.
    EXPECT_EQ(views[i].CooldownReason, i == 4 ? "" : want[i].reason);
    EXPECT_EQ(views[i].RecoveryMode, want[i].recovery);
    // A zero time means no cooldown. The disabled units have none, since they recover by hand or
    // by a balance refresh and not by waiting.
    EXPECT_EQ(views[i].CooldownUntil != 0, want[i].cooldown);
    EXPECT_EQ(views[i].ConsecutiveFailures, want[i].failures);
  }
  EXPECT_EQ(views[0].CooldownUntil, now.Add(std::chrono::seconds(20)).UnixSeconds());
  EXPECT_TRUE(views[2].Disabled);
  EXPECT_EQ(views[3].DispatchActivity->State, "in_use");
  EXPECT_EQ(views[4].AggregatorID, "c");
  EXPECT_EQ(views[4].Model, "");
  EXPECT_TRUE(views[5].OnDemand);
  // 77 is the last argument given to BuildUnitViews; the health entry itself sets no failure time.
  EXPECT_EQ(views[5].LastFailureAt, 77);
  EXPECT_FALSE(views[5].DispatchActivity);
}

TEST(Status, ActivityEntriesAndTheDeepestChildActivity) {
  DispatchActivityTable t;
  domain::SendSessionMessageReq a{.SessionID = "s1", .AgentID = "ag"};
  domain::SendSessionMessageReq b{.SessionID = "s2"};
  t.Set("", "trying", 0, "", a, 1);
  t.Set("u", "trying", 0, "", a, 1);
  // A second Set for the same unit replaces the whole entry, so the session and the start time
  // both come from this call.
  t.Set("u", "in_use", 0, "", b, 2);
  EXPECT_EQ(t.Snapshot("u")->SessionID, "s2");
  EXPECT_EQ(t.Snapshot("u")->StartedAt, 2);
  t.Clear("");
  t.Clear("u");
  EXPECT_FALSE(t.Snapshot("u"));

  domain::AIAggregatorStatusResp child;
  const auto view = [](std::string state, int depth, std::string session) {
    domain::AICallableUnitView v;
    domain::DispatchActivity d;
    d.State = std::move(state);
    d.Depth = depth;
    d.SessionID = std::move(session);
    v.DispatchActivity = d;
    return v;
  };
  EXPECT_FALSE(DeepestActivity(child));
  // The first view has the greatest depth but a blank state, so it is passed over. The last two
  // tie at depth 1, and the earlier one, b, wins.
  child.Units = {view("", 5, "blank"), view("in_use", 0, "a"), view("in_use", 1, "b"), view("trying", 1, "c")};
  EXPECT_EQ(DeepestActivity(child)->SessionID, "b");
}

TEST(Nested, TheChildLookupCacheForgetsMissesSooner) {
  ChildRefCache cache;
  const zb::Time t0 = zb::Time::Now();
  // A null child is stored as a remembered miss, so that a missing child is not looked up anew
  // each time.
  cache.Store("gone", nullptr, t0);
  // The outer result says whether the cache knows the key, the pointer inside whether a child
  // exists. The miss is known at 2 s and forgotten at 3 s, whereas a key never stored has no outer
  // result at all.
  ASSERT_TRUE(cache.Lookup("gone", t0.Add(std::chrono::seconds(2))));
  EXPECT_EQ(*cache.Lookup("gone", t0.Add(std::chrono::seconds(2))), nullptr);
  EXPECT_FALSE(cache.Lookup("gone", t0.Add(std::chrono::seconds(3))));
  EXPECT_FALSE(cache.Lookup("never", t0));
}

TEST(Nested, ChunksDecodeFromRecordsBytesAndOtherValues) {
  domain::AggregatorChunk c;
  c.Kind = "text_delta";
  c.Text = "hi";
  EXPECT_EQ(DecodeAggregatorChunk(zs::Any(c))->Text, "hi");
  // Empty bytes decode to a blank chunk and are not an error, unlike the cut-off JSON below.
  EXPECT_EQ(DecodeAggregatorChunk(zs::Any(zs::Bytes("")))->Kind, "");
  // Keys are accepted in lower case, as "kind", and in the field's own spelling, as "StopReason".
  EXPECT_EQ(DecodeAggregatorChunk(zs::Any(zs::Bytes(R"({"kind":"stop","StopReason":"end"})")))->StopReason, "end");
  zb::Result<domain::AggregatorChunk> bad = DecodeAggregatorChunk(zs::Any(zs::Bytes("{")));
  ASSERT_FALSE(bad);
  // Checks the prefix alone, so the parser's wording after it may change freely.
  EXPECT_TRUE(bad.error().Text().starts_with("decode chunk bytes: ")) << bad.error().Text();
}

}  // namespace
}  // namespace quillnest::aiaggregator::oneshot_parts
