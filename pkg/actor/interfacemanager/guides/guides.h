// What the interface manager checks before it lets a control request
// through: the fixed catalogue of page elements a guide may point at, the
// value sets, the checks of one request, and the tutorial ids. Pure
// functions; the caller passes what it knows of its tutorial library.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/interfacemanager.h"
#include "zarvo/base/error.h"

namespace quillnest::interfacemanager::guides {

inline constexpr std::size_t kMaxTutorials = 32;
inline constexpr std::size_t kMaxTutorialSteps = 12;

// The 22 anchors, in catalogue order; a new list each call.
std::vector<domain::GuideAnchor> GuideAnchorCatalog();

// "submit", "click:<id>" or "text:<substring>", or a comma-separated union.
bool ValidExpectedInteraction(std::string_view text);

// Every step's target is an anchor, its placement and expected
// interaction valid; the error names the step (from 0).
zarvo::base::Status ValidateGuideSteps(std::string_view action, const std::vector<domain::GuideStep>& steps);

// What the checks read of the tutorial library.
struct Library {
  std::function<bool(std::string_view)> has;
  std::size_t size = 0;
};

// The request's checks by its Action; the first failure's text. Agents
// cannot act for the user: interact on the send button or the permission
// selector is refused.
zarvo::base::Status ValidateControl(const domain::InterfaceManagerControlReq& req, const Library& library);

// The title lower-cased, runs of anything but a-z and 0-9 made one "-",
// no "-" at either end.
std::string Slugify(std::string_view text);
// The slug of the title ("tutorial" when empty), or the first of
// slug-2, slug-3 ... that is neither taken nor reserved.
std::string GenerateTutorialID(std::string_view title, const std::function<bool(std::string_view)>& taken);

}  // namespace quillnest::interfacemanager::guides
