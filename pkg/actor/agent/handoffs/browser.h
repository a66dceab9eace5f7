// The hand-offs to the desktop's browser and remote shells: the agent
// checks and normalises what the model gives, passes it to the service
// that acts on it, and answers every outcome as a response (never a call
// error), so a model's tool call always gets a structured answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_scheduler.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/sshmanager_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallOpenGlobalBrowser = "open_global_browser";
inline constexpr std::string_view kCallShowPageThumbnail = "show_page_thumbnail";
inline constexpr std::string_view kCallOpenSshSession = "open_ssh_session";
inline constexpr std::string_view kBrowserManagerService = "browsermanager";
inline constexpr std::string_view kCallBrowserOpenGlobal = "browsermanager.open_global";
inline constexpr std::string_view kSshManagerService = "sshmanager";
inline constexpr std::string_view kCallSshSessionList = "sshmanager.session_list";
inline constexpr std::string_view kCallSshShellOpen = "sshmanager.shell_open";

inline constexpr std::string_view kFmtPathEscapesRoot = "open_global_browser: path {} escapes project root";
inline constexpr std::string_view kFmtInvalidURL = "open_global_browser: invalid URL {}: {}";
// Followed by why the address may not be opened (tools/browser_address.h).
inline constexpr std::string_view kFmtAddressRefused = "open_global_browser: {}";
inline constexpr std::string_view kErrBrowserURLRequired = "open_global_browser: url is required";
inline constexpr std::string_view kErrBrowserNoPlanner = "open_global_browser: planner not available";
inline constexpr std::string_view kErrBrowserNoService = "open_global_browser: browsermanager service not available";
inline constexpr std::string_view kFmtBrowserCallFailed = "open_global_browser: {}";
inline constexpr std::string_view kErrBrowserUnexpected =
    "open_global_browser: unexpected response from browsermanager";
inline constexpr std::string_view kErrThumbnailURLRequired = "show_page_thumbnail: url is required";
inline constexpr std::string_view kErrSshHostRequired = "open_ssh_session: hostId is required";
inline constexpr std::string_view kErrSshNoPlanner = "open_ssh_session: planner not available";
inline constexpr std::string_view kErrSshNoService = "open_ssh_session: sshmanager service not available";
inline constexpr std::string_view kFmtSshCallFailed = "open_ssh_session: {}";
inline constexpr std::string_view kErrSshUnexpected = "open_ssh_session: unexpected response from sshmanager";

// The project root, asked only when a relative path needs it; empty when
// the agent has none.
using ProjectRootFn = std::function<std::string()>;

// Whether `path` is `root` or lies inside it once links on disk are
// followed, so neither ".." nor a link can leave the root.
bool IsPathInside(std::string_view root, std::string_view path);

// The address the browser opens for what the model wrote: web and file
// addresses as they are, absolute paths as file addresses, a relative path
// naming something under the project root as its file address, anything
// else as typed once it reads as a URL reference. Empty text answers empty.
// An address on this machine or its local network is refused, whoever
// asks: the browser would visit it with the program's own reach.
zarvo::base::Result<std::string> ResolveGlobalBrowserURL(std::string_view text, const ProjectRootFn& root);

domain::AgentOpenGlobalBrowserResp OpenGlobalBrowser(const wendrel::actor::PureContextPtr& ctx,
                                                     const domain::AgentOpenGlobalBrowserReq& req,
                                                     const ProjectRootFn& root, wendrel::actor::Clock& clock);
// Checks the address so that the client renders the page's thumbnail
// from the answer; nothing is sent anywhere.
domain::AgentShowPageThumbnailResp ShowPageThumbnail(const domain::AgentShowPageThumbnailReq& req,
                                                     const ProjectRootFn& root);
// Reuses the host's connected session, else opens one.
domain::AgentOpenSshSessionResp OpenSshSession(const wendrel::actor::PureContextPtr& ctx,
                                               const domain::AgentOpenSshSessionReq& req, wendrel::actor::Clock& clock);

}  // namespace quillnest::agent
