#include "pkg/domain/handed_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillnest::domain {
namespace {

using Messages = HandedMessages::Messages;

std::shared_ptr<Messages> List(std::vector<std::string> ids) {
  auto out = std::make_shared<Messages>();
  for (std::string& id : ids) {
    ChatMessage m;
    m.ID = std::move(id);
    m.Role = "user";
    out->push_back(std::make_shared<const ChatMessage>(std::move(m)));
  }
  return out;
}

std::vector<std::string> IDs(MessageView messages) {
  std::vector<std::string> out;
  for (const ChatMessage& m : messages) out.push_back(m.ID);
  return out;
}

SendSessionMessageReq With(std::vector<ChatMessage> messages) {
  SendSessionMessageReq r;
  r.AgentID = "agent";
  r.SessionID = "s1";
  r.TurnID = "t1";
  r.Messages = std::move(messages);
  return r;
}

ChatMessage TicketOf(std::string id) {
  ChatMessage m;
  m.ID = std::move(id);
  m.Role = std::string(HandedMessages::kTicketRole);
  return m;
}

TEST(HandedMessagesTest, OnlyTheTicketAtItsOwnPoolGetsTheMessagesBack) {
  struct Case {
    const char* name;
    std::string receiver;      // where the request arrives
    bool own_ticket;           // it carries the ticket it was sent with
    std::string other_ticket;  // else this one, if any
    std::vector<std::string> own;
    bool ok;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"its ticket at its pool", "pool", true, "", {}, true, {"m1", "m2"}},
      {"its ticket at another pool", "pool2", true, "", {}, false, {}},
      {"a ticket made up by another caller", "pool", false, "00000000000000000000000000000000", {}, false, {}},
      {"a request with messages of its own", "pool", false, "", {"own"}, true, {"own"}},
      {"a request with no messages", "pool", false, "", {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandedMessages table;
    table.Accept("pool");
    table.Accept("pool2");
    HandedMessages::Lease lease = table.Put("pool", List({"m1", "m2"}));
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease.Ticket().ID.size(), 32u);
    std::vector<ChatMessage> sent = Copies(*List(c.own));
    if (c.own_ticket) sent = {lease.Ticket()};
    if (!c.other_ticket.empty()) sent = {TicketOf(c.other_ticket)};
    SendSessionMessageReq req = With(sent);
    Messages got;
    const zarvo::base::Status st = table.TakeInto(c.receiver, req, got);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (st) {
      EXPECT_EQ(IDs(got), c.want);
    }
    // Only the request that took the messages leaves none waiting.
    EXPECT_EQ(table.Waiting(), c.own_ticket && c.receiver == "pool" ? 0u : 1u);
  }
}

TEST(HandedMessagesTest, EachCallKeepsAndForgetsOnlyWhatItLeft) {
  HandedMessages table;
  EXPECT_FALSE(table.Accepts("pool"));
  EXPECT_FALSE(table.Put("pool", List({"m1"})));  // a pool that does not take them
  table.Accept("pool");
  EXPECT_TRUE(table.Accepts("pool"));
  EXPECT_FALSE(table.Put("pool", nullptr));

  // Two calls of one turn: each ticket is its own, and the first call's end
  // does not forget what the second left.
  HandedMessages::Lease first = table.Put("pool", List({"a"}));
  HandedMessages::Lease second = table.Put("pool", List({"b"}));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.Ticket().ID, second.Ticket().ID);
  SendSessionMessageReq got_first = With({first.Ticket()});
  Messages taken;
  ASSERT_TRUE(table.TakeInto("pool", got_first, taken));
  EXPECT_EQ(IDs(taken), std::vector<std::string>{"a"});
  first.Forget();
  EXPECT_EQ(table.Waiting(), 1u);
  SendSessionMessageReq got_second = With({second.Ticket()});
  ASSERT_TRUE(table.TakeInto("pool", got_second, taken));
  EXPECT_EQ(IDs(taken), std::vector<std::string>{"b"});

  // A lease handed on keeps what it left; the one it came from forgets
  // nothing. What a call that never arrived left goes with its lease, and
  // the ticket then fails rather than sending the request out without its
  // history.
  SendSessionMessageReq late;
  {
    HandedMessages::Lease kept = table.Put("pool", List({"c"}));
    ASSERT_TRUE(kept);
    late = With({kept.Ticket()});
    HandedMessages::Lease moved = std::move(kept);
    kept.Forget();
    EXPECT_EQ(table.Waiting(), 1u);
  }
  EXPECT_EQ(table.Waiting(), 0u);
  EXPECT_FALSE(table.TakeInto("pool", late, taken));

  // A pool that leaves drops what waits for it and takes nothing more.
  HandedMessages::Lease left = table.Put("pool", List({"d"}));
  ASSERT_TRUE(left);
  table.Refuse("pool");
  EXPECT_EQ(table.Waiting(), 0u);
  EXPECT_FALSE(table.Accepts("pool"));
  EXPECT_FALSE(table.Put("pool", List({"e"})));
}

// The pool reads the sender's own messages, copying none; a request that
// came without a ticket gives its own messages.
TEST(HandedMessagesTest, ThePoolSharesTheSendersMessages) {
  HandedMessages table;
  table.Accept("pool");
  std::shared_ptr<Messages> kept = List({"m1", "m2"});
  HandedMessages::Lease lease = table.Put("pool", kept);
  ASSERT_TRUE(lease);
  SendSessionMessageReq req = With({lease.Ticket()});
  Messages got;
  ASSERT_TRUE(table.TakeInto("pool", req, got));
  EXPECT_TRUE(req.Messages.empty());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get(), (*kept)[0].get());
  EXPECT_EQ(IDs(*kept), (std::vector<std::string>{"m1", "m2"}));

  ChatMessage plain;
  plain.ID = "p1";
  plain.Role = "user";
  SendSessionMessageReq whole = With({plain});
  Messages own;
  ASSERT_TRUE(table.TakeInto("pool", whole, own));
  EXPECT_EQ(IDs(own), std::vector<std::string>{"p1"});
  EXPECT_TRUE(whole.Messages.empty());
}

}  // namespace
}  // namespace quillnest::domain
