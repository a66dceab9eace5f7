// The card calls over a real card store in a temporary folder, with a
// context that records the events, the warnings and the calls made to
// other services.
#include "pkg/actor/project/wiki/wiki_cards.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/wiki/wiki_list.h"
#include "pkg/actor/project/wiki/wiki_seed.h"
#include "pkg/actor/project/testing/wiki_testing.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::project {
namespace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using persist::testing::TempDir;
using testing::FakeCardContext;

// `extra` goes in verbatim before the closing fence, so each front matter line in it must end with
// its own newline. With "type: task\n" the card reads id, tags, type, fence, blank line, body.
std::string Card(std::string_view id, std::string_view extra = "", std::string_view body = "body") {
  return fmt::format("---\nid: {}\ntags: []\n{}---\n\n{}\n", id, extra, body);
}

class WikiCardsTest : public ::testing::Test {
 protected:
  // The store takes its folder from `dir_`, which must therefore be declared before `store_`:
  // members are built in order of declaration and destroyed in reverse, so the folder also
  // outlives the store.
  WikiCardsTest() : store_(std::make_shared<cards::FSCardStore>(dir_.path() + "/wiki")) {}

  // Each call replaces the previous WikiCards, so a reference kept from an earlier call dangles.
  // It holds `store_` as a bare pointer, which is fine because `wiki_` is declared later and is
  // destroyed first.
  WikiCards& Wiki(std::vector<ExternalCardProviderPtr> sources = {}) {
    // The config callback copies `config_` when it is called, not now, so a test may still change
    // the mounted cards after `Wiki()` has returned.
    wiki_ = std::make_unique<WikiCards>(WikiCards::Deps{
        store_.get(), std::move(sources), [this]() -> zb::Result<ConfigCard> { return config_; }, nullptr});
    return *wiki_;
  }
  // Writes straight to the store, past the checks, stamps and events of the create call. The
  // ASSERT leaves only this helper, so after a failed save the test itself runs on.
  void Put(std::string_view id, std::string_view text) {
    cards::CardRecord r;
    r.Title = std::string(id);
    r.Raw = std::string(text);
    ASSERT_TRUE(store_->Save(r));
  }
  // A failed read comes back as the error in angle brackets, so a text check that goes wrong
  // prints the reason instead of crashing on an empty result.
  std::string Raw(std::string_view id) {
    auto c = store_->Get(id);
    return c ? c->Raw : "<" + c.error().Text() + ">";
  }

  TempDir dir_;
  std::shared_ptr<cards::FSCardStore> store_;
  ConfigCard config_;
  std::unique_ptr<WikiCards> wiki_;
  std::shared_ptr<FakeCardContext> ctx_ = std::make_shared<FakeCardContext>();
};

TEST(ApplyCardEditTest, PatchesTheBodyOnly) {
  struct Case {
    std::string current, old_text, new_text;
    bool all;
    std::string want;  // the text, or "!" + the error
  };
  const Case cases[] = {
      {"no front matter here", "here", "there", false, "no front matter there"},
      {"---\nid: a\n---\r\nx\r\ny x\r\n", "x", "z", true, "---\nid: a\n---\nz\ny z\n"},
      {"---\nid: a\n---\nbody", "same", "same", false, "!old_string and new_string must differ"},
      {"---\nid: a\n---\nbody", "", "x", false, "!old_string is empty"},
      {"---\nid: a\n---\nbody", "\r", "x", false, "!old_string is empty"},
      {"---\nid: a\n---\nonly line", "absent", "x", false,
       "!old_string not found in card body\n(first 3 lines of card body)\n1: only line"},
      {"---\nid: a\n---\n1\n2\n3\n4", "9", "x", false,
       "!old_string not found in card body\n(first 3 lines of card body)\n1: 1\n2: 2\n3: 3"},
      {"---\nid: a\n---\nbody", "id: a", "id: b", false,
       "!old_string not found in card body\n(first 3 lines of card body)\n1: body"},
      {"---\nid: a\n---\nab ab\nc ab", "ab", "x", false,
       "!old_string occurs 3 times in card body; set replace_all=true to replace all, or narrow to one occurrence. "
       "Occurrences:\nline 1: ab ab\nline 1: ab ab\nline 2: c ab"},
  };
  for (const Case& c : cases) {
    zb::Result<std::string> got = ApplyCardEdit(c.current, c.old_text, c.new_text, c.all);
    // No wanted text begins with "!", so the mark can tell an expected error from an expected
    // result.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.current;
      EXPECT_EQ(got.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(WikiCardsTest, CreateChecksTheIdAndStampsTheTimes) {
  FixedCardSource::Items none;
  WikiCards& w = Wiki({std::make_shared<FixedCardSource>("plugin:", none)});
  // 201 bytes is the first length refused; the 200 byte id further down is the longest accepted,
  // so the two pin both sides of kMaxCardIDBytes.
  const std::string long_id(201, 'a');
  auto too_long = w.CreateCard(ctx_, {long_id, Card(long_id)});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(),
            fmt::format("project.wiki.createCard: Id is too long (max 200 bytes): \"{}\"", long_id));
  const std::string ok_id(200, 'b');
  EXPECT_TRUE(w.CreateCard(ctx_, {ok_id, Card(ok_id)}));
  // The source registered above owns the "plugin:" prefix, which is enough to refuse the id
  // although that source has no such item.
  EXPECT_EQ(w.CreateCard(ctx_, {"plugin:x", Card("plugin:x")}).error().Text(),
            "project.wiki.createCard: cannot create external card");
  EXPECT_EQ(w.CreateCard(ctx_, {"__builtin_x__", Card("__builtin_x__")}).error().Text(),
            "project.wiki.createCard: cannot create builtin card");
  EXPECT_EQ(w.CreateCard(ctx_, {"", Card("")}).error().Text(), "project.wiki.createCard: Id is required");
  // This depends on the successful create of `ok_id` above; the same request is refused the second
  // time rather than overwriting the card.
  EXPECT_EQ(w.CreateCard(ctx_, {ok_id, Card(ok_id)}).error().Text(), "project.wiki.createCard: card already exists");

  // The caller sends its own times here; both must be replaced by the stamps of the create call,
  // so no trace of 2001 may remain in the stored text.
  auto made = w.CreateCard(ctx_, {"c1", Card("c1", "created: 2001-01-01T00:00:00Z\nmodified: 2001-01-01T00:00:00Z\n")});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Raw("c1").find("2001-01-01"), std::string::npos) << Raw("c1");
  EXPECT_FALSE(made->Card.Modified.empty());

  // The file goes under the requested id; the event names the card's own.
  ctx_->Clear();
  ASSERT_TRUE(w.CreateCard(ctx_, {"asked", Card("named")}));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/wiki/asked.md"));
  ASSERT_EQ(ctx_->EventIDs(), std::vector<std::string>{"named"});
}

// What the create call stamps into a card is read back where it was put:
// the keys it adds stay out of a data block that is not indented, and the
// status it normalises is the card's own, not a data entry's.
TEST_F(WikiCardsTest, CreatedCardsReadBackAsWritten) {
  struct Case {
    std::string id;
    std::string text;
    std::string status;
    cards::DataMap data;
  };
  const auto s = [](std::string v) { return cards::DataValue::String(std::move(v)); };
  // In the first case "parent: y" sits at column zero yet belongs to the data block, so the card's
  // parent comes from its tag "p" while "y" stays in the data. In the second, the card's "Done"
  // becomes "done" but the data entry keeps its capital. The third expects a data block that is
  // present and empty, not absent.
  const Case cases[] = {
      {"unindented", "---\ntags: [p]\ndata:\nparent: y\nk: v\n---\nbody\n", "", {{"parent", s("y")}, {"k", s("v")}}},
      {"status-data", "---\nstatus: Done\ndata:\nstatus: Done\n---\nbody\n", "done", {{"status", s("Done")}}},
      {"empty-data", "---\ndata:\n---\nbody\n", "", {}},
  };
  WikiCards& w = Wiki();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto made = w.CreateCard(ctx_, {c.id, c.text});
    ASSERT_TRUE(made) << made.error().Text();
    zb::Result<cards::CardRecord> card = store_->Get(c.id);
    ASSERT_TRUE(card) << card.error().Text();
    EXPECT_EQ(card->Title, c.id);
    EXPECT_EQ(card->Type, "wiki");
    EXPECT_FALSE(card->Created.empty());
    EXPECT_EQ(card->Status, c.status);
    EXPECT_EQ(card->Parent, c.id == "unindented" ? "p" : "");
    ASSERT_TRUE(card->Data.has_value());
    EXPECT_EQ(*card->Data, c.data);
  }
}

// A card file written by hand as "100%.md" is listed as "100%", and the
// card calls find it under that id.
TEST_F(WikiCardsTest, AListedPercentIdIsFound) {
  // Nothing has been saved yet, so the folder is made by hand before the file is written. The
  // braces around the stream close it, and so flush it, before the store reads the file.
  std::filesystem::create_directories(dir_.path() + "/wiki");
  { std::ofstream(dir_.path() + "/wiki/100%.md") << Card("100%"); }
  WikiCards& w = Wiki();
  zb::Result<std::vector<cards::CardRecord>> listed = store_->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Title, "100%");
  auto got = w.GetCard(ctx_, {"100%"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Raw, Card("100%"));
}

TEST_F(WikiCardsTest, EditReplacesOrPatchesAndKeepsLineEndsLF) {
  WikiCards& w = Wiki();
  // The front matter has CRLF as well, so the search for '\r' below shows that a patch rewrites
  // the line ends of the whole card, not just those of the body it searched.
  Put("e", "---\r\nid: e\r\ntags: []\r\n---\r\nold text\r\n");
  auto patched = w.EditCard(ctx_, {"e", "", "old", "new", false});
  ASSERT_TRUE(patched) << patched.error().Text();
  EXPECT_EQ(Raw("e").find('\r'), std::string::npos);
  EXPECT_NE(Raw("e").find("new text"), std::string::npos);
  // A whole-text edit of an id that is not stored is refused; it does not create the card.
  EXPECT_EQ(w.EditCard(ctx_, {"nope", Card("nope"), "", "", false}).error().Text(),
            "project.wiki.editCard: card not found");
  EXPECT_EQ(w.EditCard(ctx_, {"e", "", "same", "same", false}).error().Text(),
            "project.wiki.editCard: old_string and new_string must differ");
}

// A store whose reads of one card wait, up to a bound, for a second reader:
// two edits that were not kept apart would both read the old text.
class MeetingStore final : public cards::CardStore {
 public:
  explicit MeetingStore(cards::CardStore& inner) : inner_(inner) {}
  zb::Status Delete(std::string_view id) override { return inner_.Delete(id); }
  zb::Result<std::vector<cards::CardRecord>> List() override { return inner_.List(); }
  zb::Status Save(cards::CardRecord& c) override { return inner_.Save(c); }
  zb::Result<cards::CardRecord> Get(std::string_view id) override {
    // The read is done before the wait, so two unguarded edits would each already hold the old
    // text by the time either goes on to save.
    zb::Result<cards::CardRecord> got = inner_.Get(id);
    std::unique_lock lk(mu_);
    if (++readers_ <= 2) {
      cv_.notify_all();
      // The bound is needed because a working card lock keeps the second reader out while the
      // first waits here; without it the test would hang. The first reader then goes on after 300
      // ms, and the next one finds the count reached and does not wait.
      cv_.wait_for(lk, std::chrono::milliseconds(300), [&] { return readers_ >= 2; });
    }
    return got;
  }

 private:
  cards::CardStore& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
};

TEST_F(WikiCardsTest, ConcurrentPatchesOfOneCardBothLand) {
  Put("p", Card("p", "", "alpha beta"));
  MeetingStore meeting(*store_);
  WikiCards w(WikiCards::Deps{&meeting, {}, nullptr, nullptr});
  std::thread a([&] { EXPECT_TRUE(w.EditCard(ctx_, {"p", "", "alpha", "ALPHA", false})); });
  std::thread b([&] { EXPECT_TRUE(w.EditCard(ctx_, {"p", "", "beta", "BETA", false})); });
  a.join();
  b.join();
  // Either edit may go first. A lost update would leave "ALPHA beta" or "alpha BETA", and this
  // search fails on both.
  EXPECT_NE(Raw("p").find("ALPHA BETA"), std::string::npos) << Raw("p");
}

TEST_F(WikiCardsTest, DeleteChecksMountsAndTakesSchedulerInstancesAlong) {
  WikiCards& w = Wiki();
  domain::CardRef mounted;
  mounted.ID = "mounted";
  config_.MountedCardRefs.push_back(mounted);
  EXPECT_EQ(w.DeleteCard(ctx_, {"mounted"}).error().Text(),
            "project.wiki.deleteCard: card \"mounted\" is mounted; unmount it first");
  EXPECT_EQ(w.DeleteCard(ctx_, {"  "}).error().Text(), "project.wiki.deleteCard: empty card id");
  EXPECT_EQ(w.DeleteCard(ctx_, {"toc"}).error().Text(), "project.wiki.deleteCard: cannot delete builtin card");
  // Deleting an id that is not stored succeeds and still publishes its event. The refused deletes
  // above published none, so this is the sole event recorded.
  ASSERT_TRUE(w.DeleteCard(ctx_, {"unknown"}));
  EXPECT_EQ(ctx_->EventIDs(), std::vector<std::string>{"unknown"});

  // The map `m1` is tied to the scheduler by its data, `t1` to the map by the include list and
  // `t2` by its parent field, so the cascade must follow both ways of naming a task.
  Put("scheduler:s", Card("scheduler:s", "type: scheduler\n"));
  Put("m1", Card("m1", "type: workflow\ndata:\n  scheduler_card_id: scheduler:s\n  include: [t1]\n"));
  Put("t1", Card("t1", "type: task\n"));
  Put("t2", Card("t2", "type: task\nparent: m1\n"));
  Put("other", Card("other"));
  EXPECT_EQ(w.DeleteCard(ctx_, {"m1"}).error().Text(),
            "project.wiki.deleteCard: instance workflow \"m1\" belongs to scheduler \"scheduler:s\"; delete the "
            "scheduler card instead");
  ctx_->Clear();
  ASSERT_TRUE(w.DeleteCard(ctx_, {"scheduler:s"}));
  // Tasks go before their map and the map before the scheduler, with included tasks ahead of those
  // found by parent.
  std::vector<std::string> events = ctx_->EventIDs();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(events[2], "m1");
  EXPECT_EQ(events[3], "scheduler:s");
  for (std::string id : {"scheduler:s", "m1", "t1", "t2"}) EXPECT_FALSE(store_->Get(id)) << id;
  EXPECT_TRUE(store_->Get("other"));
  EXPECT_EQ(ctx_->Calls(), std::vector<std::string>{});  // no scheduler service here

  // The service is added only now, so the earlier delete shows that a missing scheduler is no
  // error, and this one that exactly one unregister call is made.
  auto scheduler = ctx_->AddService("scheduler");
  Put("scheduler:t", Card("scheduler:t", "type: scheduler\n"));
  ASSERT_TRUE(w.DeleteCard(ctx_, {"scheduler:t"}));
  EXPECT_EQ(scheduler->Calls(),
            std::vector<std::string>{"scheduler.unregister {\"ProjectID\":\"\",\"CardID\":\"scheduler:t\"}"});
}

TEST_F(WikiCardsTest, BatchSkipsEmptyIdsAndReportsMissingCards) {
  WikiCards& w = Wiki();
  Put("a", Card("a"));
  // Four ids give three answers: the empty one is dropped, the repeated "a" is answered twice, and
  // "zz" stays in place marked as not found instead of failing the batch.
  domain::WikiGetCardsBatchResp got = w.GetCardsBatch(ctx_, {{"a", "", "a", "zz"}});
  ASSERT_EQ(got.Cards.size(), 3u);
  EXPECT_TRUE(got.Cards[0].Found);
  EXPECT_TRUE(got.Cards[1].Found);
  EXPECT_EQ(got.Cards[1].ID, "a");
  EXPECT_FALSE(got.Cards[2].Found);
  EXPECT_EQ(got.Cards[2].Raw, "");
  EXPECT_EQ(w.GetCard(ctx_, {"zz"}).error().Text(), "project.wiki.getCard \"zz\": card not found");
}

}  // namespace
}  // namespace quillnest::project
