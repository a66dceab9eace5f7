// The host services a plug-in reaches through its bridge: the dispatch
// tables the plug-in host builds once at start (the host-service dispatch
// and the stream dispatch over it), the handlers the host serves itself
// (settings and provider records), and the streaming path of calls that
// have a stream route.
//
// Every table and handler here is stateless apart from the service cache,
// so any number of reverse calls of any plug-ins run through them at once.
// A service call blocks only the task serving the reverse call, for at most
// its time limit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/pluginhost/bridge/bridge.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"

namespace quillnest::appbinding {
struct StreamRoute;
}  // namespace quillnest::appbinding
namespace wendrel::resource {
class Registry;
}  // namespace wendrel::resource

namespace quillnest::pluginhost::services {

struct MediaPlacement;

// How long one forwarded service call may take.
inline constexpr std::chrono::seconds kHostInvokeTimeout{30};
// A streamed call ends this long before the deadline its caller passed.
inline constexpr std::chrono::milliseconds kDeadlineMargin{250};

// Resolves a service name to a reference; null when no such service runs.
using ServiceLookup = std::function<wendrel::actor::RefPtr(std::string_view name)>;
using ServiceMap = std::map<std::string, wendrel::actor::RefPtr, std::less<>>;

// The cached service lookup: a name once found is answered from the cache
// from then on; a name not found is asked again at the next call, so a
// service started after the host is still reached. `mu_` guards `refs_`;
// the lookup itself runs outside it.
class ServiceCache {
 public:
  explicit ServiceCache(ServiceLookup lookup) : lookup_(std::move(lookup)) {}

  // The cached reference, else the looked-up one (cached when non-null).
  wendrel::actor::RefPtr Find(std::string_view name);
  // Stores every entry, replacing cached ones of the same name.
  void Seed(const ServiceMap& refs);
  // Looks every name up once; the found ones, with the aliases of the
  // names found.
  ServiceMap BuildTimeMap();

 private:
  const ServiceLookup lookup_;
  std::mutex mu_;
  ServiceMap refs_;  // guarded by mu_
};

// What the tables need from the plug-in host.
struct DispatchDeps {
  std::shared_ptr<ServiceCache> cache;
  // The parent of every service call (the actor's lifecycle, so its stop
  // ends them); null: the background context.
  wendrel::concurrency::ContextPtr life;
  // The clock of time limits and of "now" for caller deadlines.
  wendrel::concurrency::Clock* clock = nullptr;  // null: the real clock
  // The container's resources, where the callable registry finds the
  // topology provider whose actor list it reads, at call time; null, or no
  // provider published: no callables.
  std::shared_ptr<wendrel::resource::Registry> resources;
};

// The host-service dispatch: stream routes through the streaming path
// (no chunks), the calls the host serves itself, then every other call
// forwarded to the service its (translated) id names, under the identity
// of the plug-in its bridge stamped on the request (role "plugin",
// subject the plug-in id); a forward without that stamp is refused. Seeds
// the cache with the build-time service map.
bridge::HostDispatchFunc BuildHostBridgeDispatch(const DispatchDeps& deps);
// The stream dispatch: routed calls stream through the sink; every other
// call is served by `unary` as a unary call.
bridge::HostDispatchStreamFunc BuildHostBridgeDispatchStream(const DispatchDeps& deps, bridge::HostDispatchFunc unary);

// What the local dispatch needs from the plug-in host besides the services;
// the host implements it. Called from the tasks of any reverse calls at
// once.
class LocalHost {
 public:
  virtual ~LocalHost() = default;
  // The project a loaded plug-in is bound to by its on-load configuration;
  // empty when it is not loaded or names none.
  virtual std::string ProjectOf(std::string_view plugin_id) const = 0;
  // Where a plug-in's generated media goes, read at the time of each call.
  virtual MediaPlacement MediaPlacementOf(std::string_view plugin_id) const = 0;
  // The per-app state calls ("state."): every call the local dispatch does
  // not serve itself.
  virtual zarvo::base::Result<std::string> StateCall(std::string_view call_id, std::string_view req) = 0;
};
// The local dispatch, which receives the calls whose request the bridge
// stamped with the calling plug-in's "Plugin": app events, the project
// wiki reads forwarded to the plug-in's own project, the file calls under
// the plug-in's identity, media generation into the plug-in's app, then
// the state calls. `local` may be null (no plug-in is bound to a project,
// media goes to the default place, no state call is served); else it
// outlives the dispatch.
bridge::HostDispatchFunc BuildStoreDispatch(const DispatchDeps& deps, LocalHost* local);

// The services of the plug-in host as its plug-ins' bridges reach them:
// the host-service dispatch, the stream dispatch over it and the local
// dispatch, each built once over `deps` (see above). `local` as for
// BuildStoreDispatch. Stateless apart from the service cache: any number
// of calls run through it at once.
class PluginDispatch final : public bridge::ServiceHost {
 public:
  PluginDispatch(const DispatchDeps& deps, LocalHost* local);

  zarvo::base::Result<std::string> ServiceCall(std::string_view call_id, std::string_view req) override;
  zarvo::base::Result<std::string> ServiceStream(const bridge::DispatchContext& caller, std::string_view call_id,
                                                 std::string_view req, const bridge::ChunkSink& sink) override;
  zarvo::base::Result<std::string> LocalCall(std::string_view call_id, std::string_view req) override;

 private:
  const bridge::HostDispatchFunc host_;
  const bridge::HostDispatchStreamFunc stream_;
  const bridge::HostDispatchFunc local_;
};
// One wiki read of `plugin_id`'s bound project `project_id`, forwarded
// through the workspace with the whole request.
zarvo::base::Result<std::string> HandleWikiForward(const DispatchDeps& deps, std::string_view call_id,
                                                   std::string_view plugin_id, std::string_view project_id,
                                                   std::string_view req);
// One app event of `plugin_id`, handed to the app manager, which decides
// whether the app declares it; its reply is answered as it comes.
zarvo::base::Result<std::string> HandleAppEmit(const DispatchDeps& deps, std::string_view plugin_id,
                                               std::string_view event, std::string_view payload);
// The "projectId" (any letter case, trimmed) of an on-load configuration;
// empty when absent or when the bytes are no JSON object.
std::string ParseOnLoadProjectID(std::string_view config);

// The folders the file calls of a plug-in reach: the folder of the project
// `project_id` names (its actor id, else its name in any letter case, as
// the workspace lists it) and the folders mounted into it, then `app_dir`
// when given. A project the workspace does not list adds nothing.
std::vector<std::string> PluginFolders(const DispatchDeps& deps, std::string_view project_id, std::string_view app_dir);
// The headers of a call the host makes for plug-in `plugin_id`: the
// plug-in's own role and its id as subject, never the host's reach.
std::vector<wendrel::message::Headers> PluginCallHeaders(std::string_view plugin_id);
// One file call ("project.read_file" or "project.write_file") of
// `plugin_id`, sent to the filesystem service under the plug-in's identity
// with neither its "Plugin" nor its "Confirm" member (in any letter case):
// the service confines it to the plug-in's folders, and no plug-in can
// confirm its way past them.
zarvo::base::Result<std::string> HandleFileCall(const DispatchDeps& deps, std::string_view call_id,
                                                std::string_view plugin_id, std::string_view req);
// Whether a call id is one of the file calls.
bool IsFileCall(std::string_view call_id);

// Settings read by plug-ins: scope "host" with "exe_dir", "data_dir",
// "gateway_addr" or "gateway_bind_addrs"; anything else answers null.
zarvo::base::Result<std::string> HandleConfigGet(std::string_view req);
// Always fails: settings are read-only for plug-ins.
zarvo::base::Result<std::string> HandleConfigSet(std::string_view req);
// One provider record as the AI manager lists it (keys already hidden), or
// null when no provider has the name.
zarvo::base::Result<std::string> HandleProviderGet(const DispatchDeps& deps, const wendrel::actor::RefPtr& aimanager,
                                                   std::string_view req);

// The subject the host names when it calls a service as an administrator.
inline constexpr std::string_view kAdminSubject = "quillnest-pluginhost";
// The fixed headers of the host's administrator calls: role "admin" and
// subject `kAdminSubject`.
const std::vector<wendrel::message::Headers>& AdminCallHeaders();

// The data-store manager's safe profile views, answered as it lists them.
zarvo::base::Result<std::string> HandleDbProfileList(const DispatchDeps& deps, const wendrel::actor::RefPtr& dbmanager);
// The dial-ready parameters of one profile, secrets included: the address
// (a tunnel's local end when the profile names one), whether to use TLS
// and under which server name, and the resolved credentials.
zarvo::base::Result<std::string> HandleDbProfileDial(const DispatchDeps& deps, const wendrel::actor::RefPtr& dbmanager,
                                                     std::string_view req);
// The host part of an endpoint: without scheme, user part and port.
std::string EndpointHost(std::string_view endpoint);

// The browser instance registry's cookies of one independent instance
// (found by id or name), optionally only those of one domain; the shared
// profile and app panel profiles are refused.
zarvo::base::Result<std::string> HandleBrowserCookiesExport(const DispatchDeps& deps, std::string_view req);
// The independent browser instances, without the reserved profiles.
zarvo::base::Result<std::string> HandleBrowserInstancesList(const DispatchDeps& deps);
// Refuses "global" (the shared host profile) and ids beginning "app-" (app
// panel profiles).
zarvo::base::Status ReservedCookieProfileError(std::string_view id);
// A cookie domain as compared: trimmed, one leading "." dropped, lower case.
std::string NormalizeCookieDomain(std::string_view domain);

// The callables of every running actor, sorted by name, filtered by
// service and by text of name and description, one page from "cursor".
zarvo::base::Result<std::string> HandleRegistryQuery(const DispatchDeps& deps, std::string_view req);

// The desktop window's clipboard and file choosers, installed by the
// desktop host when its window service starts; absent in a run without a
// window, where the calls answer that no native one exists.
struct DialogFileFilter {
  std::string DisplayName;
  std::string Pattern;
};
struct ClipboardContent {
  bool HasImage = false;
  std::string PngB64;
  bool HasText = false;
  std::string Text;
};
struct DesktopSeams {
  std::function<zarvo::base::Result<ClipboardContent>()> clipboard_reader;
  std::function<zarvo::base::Status(const std::string& png_b64, const std::string& text)> clipboard_writer;
  std::function<zarvo::base::Result<std::vector<std::string>>(bool multiple, const std::string& title,
                                                              const std::vector<DialogFileFilter>& filters)>
      file_picker;
  std::function<zarvo::base::Result<std::vector<std::string>>(const std::string& title)> folder_picker;
  std::function<zarvo::base::Result<std::string>(const std::string& title, const std::string& default_path,
                                                 const std::vector<DialogFileFilter>& filters)>
      file_save_picker;
};
// Replaces the process-wide seams (empty members: absent).
void SetDesktopSeams(DesktopSeams seams);
// "clipboard.read", "clipboard.write", "dialog.openFile",
// "dialog.openFolder" or "dialog.saveFile" through the installed seams.
zarvo::base::Result<std::string> HandleDesktopCall(std::string_view call_id, std::string_view req);

// One streamed call of `route` on `service` for plug-in `plugin_id`, made
// under the plug-in's identity (refused when it is empty): chunks go to
// `sink` (when given) as they arrive and fold into the route's aggregate,
// the reply.
zarvo::base::Result<std::string> HandleHostBridgeStream(const DispatchDeps& deps, const bridge::DispatchContext& caller,
                                                        const bridge::ChunkSink* sink,
                                                        const wendrel::actor::RefPtr& service,
                                                        const appbinding::StreamRoute& route, std::string_view call_id,
                                                        std::string_view req, std::string_view plugin_id);
// The time limit of a streamed call: 250 ms before the request's
// "__DeadlineAt" when that lies ahead, else `budget`.
std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> StreamBudgetContext(
    const DispatchDeps& deps, wendrel::concurrency::ContextPtr parent, std::string_view req,
    std::chrono::nanoseconds budget);
// The "__DeadlineAt" of a JSON object request, in Unix milliseconds; 0 when
// absent, not a number, or not positive.
std::int64_t ParseDeadlineAt(std::string_view req);

}  // namespace quillnest::pluginhost::services
