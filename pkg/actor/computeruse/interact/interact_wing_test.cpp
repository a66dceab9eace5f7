// The interact call through the computer-use actor over a scripted backend:
// each action at the point its target resolves to, what the backend was
// asked to do, and the paste that sets the clipboard first.
#include "pkg/actor/computeruse/testing/computeruse_fixture.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::computeruse {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace cap = internal::capture;
using testing::As;
using testing::ComputerUseTest;
using zb::Result;

TEST_F(ComputerUseTest, InteractActsAtTheResolvedPoint) {
  Boot();
  using Req = domain::ComputerUseInteractReq;
  using T = domain::ComputerUseTargetSpec;
  const struct {
    Req req;
    bool success;
    std::string message;
    std::string op;  // the operation the backend saw; empty: none
  } cases[] = {
      {{.Action = " Click ", .Target = T{.X = 10, .Y = 20}, .Button = "RIGHT"},
       true,
       "Clicked right at (10, 20)",
       "click 10 20 right"},
      {{.Action = "click", .Button = "back"}, true, "Clicked left at (7, 9)", "click 7 9 left"},
      {{.Action = "click", .Target = T{.X = 500, .GridCoord = "A1"}},
       true,
       "Clicked left at (50, 50)",
       "click 50 50 left"},
      {{.Action = "click", .Target = T{.GridCoord = "B3"}}, true, "Clicked left at (150, 250)", "click 150 250 left"},
      {{.Action = "click", .Target = T{.ElementDescription = "NOTES"}},
       true,
       "Clicked left at (500, 350)",
       "click 500 350 left"},
      {{.Action = "click", .Target = T{.WindowID = 12}}, true, "Clicked left at (500, 350)", "click 500 350 left"},
      {{.Action = "click", .Target = T{.ElementDescription = "nowhere"}}, false, "element not found: nowhere", ""},
      {{.Action = "type", .Text = "\u4f60\u597d"}, true, "Typed 2 chars", "type \u4f60\u597d"},
      {{.Action = "type", .Target = T{.ElementDescription = "nowhere"}, .Text = "x"},
       false,
       "element not found: nowhere",
       ""},
      {{.Action = "type"}, false, "text is required for action='type'", ""},
      {{.Action = "type", .Text = "fail"}, false, "type failed: refused", ""},
      {{.Action = "wait"}, false, "waitMs > 0 required for action='wait'", ""},
      {{.Action = "wait", .WaitMs = 5}, true, "Waited 5 ms", ""},
      {{.Action = "window_move", .Target = T{.WindowID = 12}},
       false,
       "windowPos is required for action='window_move'",
       ""},
      {{.Action = "window_close"}, false, "target.windowID is required for action='window_close'", ""},
      {{.Action = "window_close", .Target = T{.WindowID = 12}}, true, "Sent WM_CLOSE to window 12", "close 12"},
      {{.Action = "window_close", .Target = T{.WindowID = 77}}, false, "window info: no such window", ""},
      {{.Action = "paste"}, true, "Pasted from clipboard", "key ctrl+v"},
      {{.Action = "drag", .DragTo = T{.X = 30, .Y = 40}},
       true,
       "Dragged left from (7,9) to (30,40)",
       "drag 7 9 30 40 left"},
      {{.Action = "drag"}, false, "dragTo is required for action='drag'", ""},
      {{.Action = "element_click"}, false, "elementID is required for action='element_click'", ""},
      {{.Action = "dance"}, false, "unknown action: dance", ""},
      {{.Action = " "}, false, "action is required", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(script_->mu);
      script_->ops.clear();
    }
    auto [resp, err] = Call<domain::ComputerUseInteractResp>(kCallInteract, c.req);
    ASSERT_EQ(err, "") << c.req.Action;
    EXPECT_EQ(resp.Success, c.success) << c.message;
    EXPECT_EQ(resp.Message, c.message);
    std::lock_guard lk(script_->mu);
    EXPECT_EQ(script_->ops.empty() ? std::string() : script_->ops.back(), c.op) << c.message;
  }
  // A performed action reports the pointer; a refused one does not.
  auto [done, e1] = Call<domain::ComputerUseInteractResp>(kCallInteract, Req{.Action = "click"});
  EXPECT_EQ(done.CursorX, 7);
  EXPECT_EQ(done.CursorY, 9);
  auto [refused, e2] = Call<domain::ComputerUseInteractResp>(kCallInteract, Req{.Action = "type"});
  EXPECT_EQ(refused.CursorX, 0);
  // Input is not for viewers.
  EXPECT_NE((Call<domain::ComputerUseInteractResp>(kCallInteract, Req{.Action = "click"}, "viewer").second), "");
}

TEST_F(ComputerUseTest, PasteWithTextSetsTheClipboardFirst) {
  Boot();
  auto [resp, err] = Call<domain::ComputerUseInteractResp>(
      kCallInteract, domain::ComputerUseInteractReq{.Action = "paste", .Text = "hi"});
  ASSERT_EQ(err, "");
  EXPECT_TRUE(resp.Success);
  std::lock_guard lk(script_->mu);
  EXPECT_EQ(script_->ops, (std::vector<std::string>{"clipboard hi", "key ctrl+v"}));
}

}  // namespace
}  // namespace quillnest::computeruse
