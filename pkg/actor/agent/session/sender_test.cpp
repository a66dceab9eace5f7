/*
 * Checks the path a sender takes from its meta text to the notice the model reads: ParseSenderMeta
 * splits the meta, and its kind, id and name go straight into ApplyPeerSenderPrefix. The first
 * test covers the parse alone, the second runs both steps in a row, and the third calls the prefix
 * function directly for messages without text, without a label or without a message. The cases sit
 * in tables and print their meta on failure.
 */
#include "pkg/actor/agent/session/sender.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillnest::agent::session {
namespace {

TEST(SenderMetaTest, MetasThatNameASender) {
  struct Case {
    std::string meta;
    std::optional<Sender> want;
  };
  // The two "Ann|Ann" and "Scout|Scout" rows differ on purpose: an id equal to the name rules out
  // a user but not an agent.
  const std::vector<Case> cases = {
      {"agent", std::nullopt},
      {"user", std::nullopt},
      {"system", std::nullopt},
      {"workflow_submit", std::nullopt},
      {"agent|a1|Scout", Sender{"agent", "a1", "Scout"}},
      {"agent||Scout", Sender{"agent", "", "Scout"}},
      {"agent|Scout|Scout", Sender{"agent", "Scout", "Scout"}},
      {"agent|a1|x|y", Sender{"agent", "a1", "x|y"}},
      {"agent|a1", Sender{"agent", "a1", ""}},
      {"agent||", std::nullopt},
      {"user|u7|Ann", Sender{"user", "u7", "Ann"}},
      {"user||Ann", Sender{"user", "", "Ann"}},
      {"user|Ann|Ann", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Sender> got = ParseSenderMeta(c.meta);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.meta;
    // Both sides are empty here, as the assertion above has shown, so there is nothing to compare.
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind) << c.meta;
    EXPECT_EQ(got->id, c.want->id) << c.meta;
    EXPECT_EQ(got->name, c.want->name) << c.meta;
  }
}

domain::ContentBlock SenderBlock(std::string type, std::string text) {
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  return b;
}

TEST(SenderMetaTest, TheNoticeGoesBeforeTheFirstText) {
  struct Case {
    std::string meta, want;
  };
  const std::vector<Case> cases = {
      {"user|u7|Ann", "[This message is from user \"Ann\" (u7).]\n\nhello"},
      {"user||Ann", "[This message is from user \"Ann\".]\n\nhello"},
      {"agent|a1|Scout", "[This message is from agent \"Scout\" (a1), not the human operator.]\n\nhello"},
      {"agent||Scout", "[This message is from agent \"Scout\", not the human operator.]\n\nhello"},
      {"agent|Scout|Scout", "[This message is from agent \"Scout\", not the human operator.]\n\nhello"},
      {"agent|a1", "[This message is from agent \"a1\", not the human operator.]\n\nhello"},
      {"agent|a1|Say \"hi\"", "[This message is from agent \"Say \\\"hi\\\"\" (a1), not the human operator.]\n\nhello"},
  };
  for (const Case& c : cases) {
    const std::optional<Sender> s = ParseSenderMeta(c.meta);
    // Must be fatal, because s is dereferenced below.
    ASSERT_TRUE(s) << c.meta;
    domain::ChatMessage m;
    // The image in front and the second text show that the notice goes to the first text block,
    // not to block 0, and is put in once.
    m.Content = {SenderBlock("image", ""), SenderBlock("text", "hello"), SenderBlock("text", "again")};
    ApplyPeerSenderPrefix(&m, s->kind, s->id, s->name);
    ASSERT_EQ(m.Content.size(), 3u) << c.meta;
    EXPECT_EQ(m.Content[1].Text, c.want) << c.meta;
    EXPECT_EQ(m.Content[2].Text, "again") << c.meta;
  }
}

TEST(SenderMetaTest, AnImageOnlyMessageGainsAFirstTextBlock) {
  domain::ChatMessage m;
  m.Content = {SenderBlock("image", "")};
  ApplyPeerSenderPrefix(&m, "user", "u7", "Ann");
  ASSERT_EQ(m.Content.size(), 2u);
  EXPECT_EQ(m.Content[0].Type, "text");
  EXPECT_EQ(m.Content[0].Text, "[This message is from user \"Ann\" (u7).]\n\n");
  EXPECT_EQ(m.Content[1].Type, "image");

  // With neither id nor name there is no label, so the text must stay as it was.
  domain::ChatMessage untouched;
  untouched.Content = {SenderBlock("text", "x")};
  ApplyPeerSenderPrefix(&untouched, "user", "", "");
  EXPECT_EQ(untouched.Content[0].Text, "x");
  // Passes if the call returns without touching the null pointer.
  ApplyPeerSenderPrefix(nullptr, "user", "u7", "Ann");
}

}  // namespace
}  // namespace quillnest::agent::session
