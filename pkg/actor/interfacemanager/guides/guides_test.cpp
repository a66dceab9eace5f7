/*
 * Checks the request rules as tables that pair a request with the exact refusal text, where an
 * empty text means the request is accepted. Check turns a request and an imagined library into
 * that text, and Step builds guide steps with only the parts a case needs. Because whole messages
 * are compared, a change of wording in the checks has to be made here as well. The last test also
 * pins the slugs, the generated ids and the size of the anchor catalogue.
 */
#include "pkg/actor/interfacemanager/guides/guides.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Requests are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::interfacemanager::guides {
namespace {

using domain::GuideStep;
using domain::InterfaceManagerControlReq;

// The stored count is given apart from the ids, so a case can pose a full library of 32 while
// knowing a single id by name.
std::string Check(const InterfaceManagerControlReq& req, std::size_t stored = 0, std::set<std::string> ids = {}) {
  // The set is captured by value, so the function carries its own copy.
  Library lib{[ids](std::string_view id) { return ids.contains(std::string(id)); }, stored};
  zarvo::base::Status st = ValidateControl(req, lib);
  return st ? "" : st.error().Text();
}

// With only a target given, the two optional fields stay empty and their checks are skipped.
GuideStep Step(std::string target, std::string expected = {}, std::string placement = {}) {
  return GuideStep{.TargetGuideID = std::move(target),
                   .Placement = std::move(placement),
                   .ExpectedInteraction = std::move(expected)};
}

// Covers the missing, invalid and accepted values of the actions. Thirty steps pass for
// show_guide, as the limit of 12 is for tutorials only, and a wrong letter case in a mode, an
// anchor or the action itself is refused.
TEST(GuidesTest, EachActionChecksItsFields) {
  const struct {
    // Designated initializers must follow the order in which the record declares its fields, which
    // is why Interaction and Text stand before GuideID in the cases.
    InterfaceManagerControlReq req;
    std::string want;
  } cases[] = {
      {{.Action = "set_view", .Mode = "files"}, ""},
      {{.Action = "set_view", .Mode = "Files"}, R"(interfacemanager.control: invalid Mode "Files")"},
      {{.Action = "set_view"}, R"(interfacemanager.control: action "set_view" requires Mode)"},
      {{.Action = "open_settings", .Category = "mcp"}, ""},
      {{.Action = "open_settings", .Category = "billing"}, R"(interfacemanager.control: invalid Category "billing")"},
      {{.Action = "interact", .Interaction = "input", .GuideID = "composer.input"},
       R"(interfacemanager.control: action "interact" with Interaction "input" requires Text)"},
      {{.Action = "interact", .Interaction = "input", .Text = "hi", .GuideID = "composer.input"}, ""},
      {{.Action = "interact", .Interaction = "guide_progress", .GuideID = "composer.input"}, ""},
      {{.Action = "interact", .Interaction = "hover", .GuideID = "composer.input"},
       R"(interfacemanager.control: invalid Interaction "hover")"},
      {{.Action = "interact", .Interaction = "click"},
       R"(interfacemanager.control: action "interact" requires GuideId)"},
      {{.Action = "interact", .Interaction = "click", .GuideID = "composer.send"},
       R"(interfacemanager.control: interact on "composer.send" is reserved to the user)"},
      {{.Action = "interact", .Interaction = "click", .GuideID = "composer.permission-mode"},
       R"(interfacemanager.control: interact on "composer.permission-mode" is reserved to the user)"},
      {{.Action = "open_app_view", .AppID = "notes"}, ""},
      {{.Action = "request_plugin_dom_snapshot", .AppID = "notes"}, ""},
      {{.Action = "switch_project"}, R"(interfacemanager.control: action "switch_project" requires ProjectId)"},
      {{.Action = "show_guide", .Steps = std::vector<GuideStep>(30, Step("composer.input"))}, ""},
      {{.Action = "show_guide", .Steps = {Step("Composer.input")}},
       R"(interfacemanager.control: show_guide step 0: unknown TargetGuideId "Composer.input" (call action "anchor_catalog" to list valid anchors))"},
      {{.Action = "show_guide", .Steps = {Step("composer.input", "", "middle")}},
       R"(interfacemanager.control: show_guide step 0: invalid Placement "middle" (one of top, bottom, left, right, auto))"},
      {{.Action = "Set_view"}, R"(interfacemanager.control: unknown Action "Set_view")"},
  };
  // The action and the wanted text are printed on failure, since the rows have no names of their
  // own.
  for (const auto& c : cases) EXPECT_EQ(Check(c.req), c.want) << c.req.Action << " " << c.want;
}

// One bad part spoils the whole union: "a,,submit" fails although "submit" alone would pass. A
// blank after the comma does no harm, and "SUBMIT" shows that case matters.
TEST(GuidesTest, ExpectedInteractions) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"click:composer.send,submit", true},
               {"click:composer.send, submit", true},
               {"text:hello", true},
               {"click:", false},
               {"submit,", false},
               {"SUBMIT", false},
               {"press:x", false},
               {"a,,submit", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidExpectedInteraction(c.text), c.ok) << c.text;
}

// Shows both sides of the limits: 13 steps are refused, and with 32 stored a new id or none at all
// is refused while "kept" passes as a replacement.
TEST(GuidesTest, TutorialsAreBoundedAndNamedBySlugs) {
  // A single valid step, so the cases that use it can fail only on the id or on the library's
  // size.
  const std::vector<GuideStep> one{Step("composer.input")};
  const struct {
    InterfaceManagerControlReq req;
    std::size_t stored;
    std::string want;
  } cases[] = {
      {{.Action = "create_tutorial", .Steps = std::vector<GuideStep>(13, Step("composer.input")), .Title = "t"},
       0,
       R"(interfacemanager.control: action "create_tutorial" allows at most 12 steps, got 13)"},
      {{.Action = "create_tutorial", .Steps = one, .TutorialID = "settings", .Title = "t"},
       0,
       R"(interfacemanager.control: action "create_tutorial": TutorialId "settings" is reserved for the builtin category)"},
      {{.Action = "create_tutorial", .Steps = one, .TutorialID = "tour-2", .Title = "t"}, 0, ""},
      {{.Action = "create_tutorial", .Steps = one, .TutorialID = "tour--2", .Title = "t"},
       0,
       R"(interfacemanager.control: action "create_tutorial": invalid TutorialId "tour--2" (lowercase slug: letters, digits, single hyphens))"},
      {{.Action = "create_tutorial", .Steps = one, .TutorialID = "Tour", .Title = "t"},
       0,
       R"(interfacemanager.control: action "create_tutorial": invalid TutorialId "Tour" (lowercase slug: letters, digits, single hyphens))"},
      {{.Action = "create_tutorial", .Steps = one, .TutorialID = "new", .Title = "t"},
       32,
       R"(interfacemanager.control: action "create_tutorial": tutorial library is full (32 max); delete a tutorial first)"},
      {{.Action = "create_tutorial", .Steps = one, .Title = "t"},
       32,
       R"(interfacemanager.control: action "create_tutorial": tutorial library is full (32 max); delete a tutorial first)"},
      {{.Action = "create_tutorial", .Steps = one, .TutorialID = "kept", .Title = "t"}, 32, ""},
      {{.Action = "delete_tutorial", .TutorialID = "gone"},
       1,
       R"(interfacemanager.control: action "delete_tutorial": no tutorial with TutorialId "gone" (call action "tutorial_catalog" to list existing tutorials))"},
  };
  // The library knows only "kept", whatever number is stored, so deleting "gone" finds nothing.
  for (const auto& c : cases) EXPECT_EQ(Check(c.req, c.stored, {"kept"}), c.want) << c.want;

  EXPECT_EQ(Slugify("Hello,   World!"), "hello-world");
  // Both characters are separators, and a separator adds nothing to an empty slug, so no hyphen is
  // left.
  EXPECT_EQ(Slugify("！！"), "");
  // With no taken function the bare slug is still passed over, because "basics" is reserved.
  EXPECT_EQ(GenerateTutorialID("Basics", {}), "basics-2");
  // A title without any Latin letter or digit falls back to "tutorial", which gets a number only
  // once that id is in use.
  EXPECT_EQ(GenerateTutorialID("教程", {}), "tutorial");
  EXPECT_EQ(GenerateTutorialID("教程", [](std::string_view id) { return id == "tutorial"; }), "tutorial-2");
  // The count is fixed here, so adding or removing an anchor means changing this number too.
  EXPECT_EQ(GuideAnchorCatalog().size(), 22u);
}

}  // namespace
}  // namespace quillnest::interfacemanager::guides
