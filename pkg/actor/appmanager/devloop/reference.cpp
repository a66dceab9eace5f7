// The developer guide and the developer call reference.
#include "pkg/actor/appmanager/devloop/reference.h"

#include <algorithm>
#include <vector>

#include "pkg/appbinding/catalogue.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace ab = quillnest::appbinding;
using domain::AppManagerCallableInfoEntry;
using domain::AppManagerCallableParam;

// Ends with a colon and a space because the first entry is appended directly after it. The
// sentence promises sorting by id, a risk level and a purpose, so it has to change together with
// the loop in CapabilityQuickReference that produces them.
constexpr std::string_view kQuickRefHeader =
    "重要能力速览 (Important Capability Quick Reference) — every grantable host capability, sorted by ID, with risk "
    "level and one-line purpose (derived from the CapabilityCatalog; always authoritative): ";

// Shortens the parameter rows of Reference(). The type is display text for the reader, such as
// "string", "long" or "bytes", and nothing here checks it against the real request record, so a
// changed request needs its row changed by hand.
AppManagerCallableParam P(std::string name, std::string type, bool required, std::string desc) {
  return {.Name = std::move(name), .Type = std::move(type), .Required = required, .Description = std::move(desc)};
}

// Shared by the calls that fall back to the caller's bound project. It is a std::string built at
// program start, so Reference() must not be called from the static initialiser of another source
// file, where it might not exist yet. P takes its text by value, so each row gets its own copy and
// the constant stays intact.
const std::string kProjectIDDesc = "Project ID; if empty uses the caller's bound project";
// Shared by registration, reload, the gate check and the SDK refresh, which therefore state the
// same path rules. The generation call has its own wording for both the project and the folder, so
// a change to these rules has to be made there as well.
const std::string kAppDirDesc =
    "App folder relative to the project root, with forward slashes; \".\" or empty is the root; \"..\" and absolute "
    "paths are rejected";

// Builds the whole call table anew on each call, which lets CallableInfo move entries out of it.
// The rows are filled by position: id, the part of the id before the dot, description, effect,
// parameters. The first four are all text, so swapping two of them, or reordering the record's
// members, would still compile and show the wrong text.
std::vector<AppManagerCallableInfoEntry> Reference() {
  // The order written here is the order of the answer, since CallableInfo filters without sorting.
  // The description is also search text, so its wording decides what a query finds: "vendor"
  // returns appmanager.sdk_vendor through its id and appmanager.dev_generate through the word
  // "vendored". Effect "none" does not mean that a call changes nothing: loading and unloading a
  // plugin carry it too. Calls marked "irreversible" are the ones the guide describes as needing
  // the user's approval.
  return {
      {"appmanager.list",
       "appmanager",
       "List registered apps with their status, runtime, version and project binding. Read-only.",
       "none",
       {}},
      {"appmanager.get",
       "appmanager",
       "Get one app's detailed status: state, runtime, artifact hash, generation and last error. Read-only.",
       "none",
       {P("Id", "string", true, "App ID to query")}},
      {"appmanager.invoke",
       "appmanager",
       "Invoke a callable of a registered app. The caller's identity comes from the caller context, never from the "
       "payload.",
       "none",
       {P("Id", "string", true, "App ID to invoke"),
        P("Callable", "string", true, "Callable ID declared in the app manifest"),
        P("Payload", "bytes", true, "Opaque request payload (JSON-encoded for zarvo apps, ABI-framed for native)")}},
      {"appmanager.register_project",
       "appmanager",
       "Build, validate (the seven registration gates), load and commit a plugin from a project folder. Replaces an "
       "existing app of the same ID. Irreversible per run; admin-only.",
       "irreversible",
       {P("ProjectId", "string", false, kProjectIDDesc),
        P("AppId", "string", false, "Optional explicit app ID; defaults to manifest ID"),
        P("EntryModule", "string", false, "Optional entry module path; defaults to main.gen.go"),
        P("AppDir", "string", false, kAppDirDesc)}},
      {"appmanager.reload_project",
       "appmanager",
       "Rebuild a project-registered app from its sources and swap it in place; the old handler keeps serving when "
       "the new build fails. Admin-only.",
       "irreversible",
       {P("ProjectId", "string", false, kProjectIDDesc), P("AppId", "string", true, "App ID to reload"),
        P("EntryModule", "string", false, "Optional entry module path override"),
        P("ExpectedStateVersion", "long", false, "Optimistic concurrency on app state version"),
        P("AppDir", "string", false, kAppDirDesc)}},
      {"appmanager.unregister",
       "appmanager",
       "Unload and remove an app. When the unload fails the record stays in unload_failed for a retry.",
       "irreversible",
       {P("Id", "string", true, "App ID to unregister")}},
      {"appmanager.retry_cleanup",
       "appmanager",
       "Resume a pending clean-up of an app that failed to unregister.",
       "irreversible",
       {P("Id", "string", true, "App ID to retry cleanup for")}},
      {"appmanager.plugin_load",
       "appmanager",
       "Load a registered plugin's recorded artifact. Native apps only; idempotent.",
       "none",
       {P("Id", "string", true, "App ID to load")}},
      {"appmanager.plugin_unload",
       "appmanager",
       "Stop a plugin and keep its record. Native apps only; idempotent.",
       "none",
       {P("Id", "string", true, "App ID to unload")}},
      {"pluginhost.list_plugins",
       "pluginhost",
       "List the loaded native plugins with artifact path, hash, ABI version and status. Read-only.",
       "none",
       {}},
      {"pluginhost.plugin_logs",
       "pluginhost",
       "Read one app's merged log ring (512 entries, back end and page) and its process verdict. Read-only.",
       "none",
       {P("PluginId", "string", true, "Plugin ID to query"),
        P("Limit", "int", false, "Max entries to return (default 200)")}},
      {"pluginhost.plugin_dom",
       "pluginhost",
       "Snapshot a bounded text outline of a mounted view's page structure (truncated at about 32 KB). Needs a "
       "mounted panel.",
       "none",
       {P("PluginId", "string", true, "Plugin ID to snapshot")}},
      {"appmanager.callable_info",
       "appmanager",
       "This reference: the plugin dev callables with their effects and parameters, filterable by Query. Read-only.",
       "none",
       {P("Query", "string", false, "Substring filter against callable ID or description")}},
      {"appmanager.dev_guide",
       "appmanager",
       "The structured plugin development guide: prerequisites, workflow, host API, security and common errors. "
       "Read-only.",
       "none",
       {P("Topic", "string", false,
          "Filter: 'prerequisites', 'workflow', 'host_api', 'security', 'errors'; empty returns all")}},
      {"appmanager.host_protocol",
       "appmanager",
       "The grantable capabilities with the host call IDs each one gates and their request/response types and "
       "schema IDs. Read-only discovery before declaring permissions.",
       "none",
       {P("Query", "string", false, "Substring filter across capability id/title/description/callIDs"),
        P("Capability", "string", false, "Exact capability id filter")}},
      {"appmanager.dev_generate",
       "appmanager",
       "Generate the native plugin project from the folder's .appdef (or scaffold the template): program files, "
       "handler stubs, schema types, manifest, client and host callers; refreshes the vendored SDK. Generated files "
       "are protected against agent writes.",
       "irreversible",
       {P("ProjectId", "string", false, "Project ID; agents should leave it out (the caller's bound project is used)"),
        P("AppDir", "string", false, "App folder holding the .appdef; pass the same value to every developer call"),
        P("Template", "bool", false,
          "Scaffold the default template into a folder without .appdef, go.mod and Go files")}},
      {"appmanager.dev_gate",
       "appmanager",
       "Run the seven registration gates against a development app without registering it. It builds the plugin "
       "and loads the artifact temporarily to measure coverage, so it runs the app's code and needs confirmation.",
       "irreversible",
       {P("ProjectId", "string", false, kProjectIDDesc), P("AppDir", "string", false, kAppDirDesc)}},
      {"appmanager.sdk_vendor",
       "appmanager",
       "Refresh the app folder's SDK copy (vendor-sdk/) from the host SDK and point go.mod at it.",
       "irreversible",
       {P("ProjectId", "string", false, kProjectIDDesc), P("AppDir", "string", false, kAppDirDesc)}},
      {"appmanager.install_local",
       "appmanager",
       "Install an app package from a file, folder or raw bytes, verifying its signature and keeping it in the "
       "package store.",
       "irreversible",
       {P("Path", "string", false, "A package file or folder; exactly one of Path and PackageData"),
        P("PackageData", "bytes", false, "The raw package bytes")}},
  };
}

// Answers the "prerequisites" topic, and is also part of the full guide. Each element is one
// complete paragraph, shown in this order. The rules on isolation and on trust class third_party
// appear again in Security() and CommonErrors(), so a change to them has to be carried through all
// three.
std::vector<std::string> Prerequisites() {
  // Neighbouring string literals are joined without a separator. Each broken line therefore needs
  // its own trailing space, and a comma left out between two paragraphs would merge them into one
  // element without a compile error. The same holds for the lists in HostAPI() and Security().
  return {
      "Go toolchain: Go 1.19 or newer must be on the PATH (Debian's golang-go is enough); run \"go version\" once "
      "before starting. Generated apps pin the SDK's \"go 1.19\" directive in go.mod, so no newer toolchain is "
      "fetched or needed. A missing toolchain fails only at build time (\"Go toolchain is not available on "
      "PATH\"). Development builds of the subprocess transport compile without cgo; in-process release builds as "
      "a shared library need cgo enabled and a C compiler.",
      "The plugin SDK quillnest-plugin-sdk: development hosts take it from the checkout beside the program's "
      "sources; release programs carry the packed SDK and extract it to a per-user cache on first use.",
      "The workspace actor must be running and the project must be open",
      "Agents may call appmanager.dev_generate, appmanager.dev_gate, appmanager.register_project and "
      "appmanager.retry_cleanup: they are public and gated by effect confirmation (irreversible calls need the "
      "user's approval under the default permission mode). appmanager.reload_project and appmanager.unregister "
      "are admin-only.",
      "appmanager.dev_generate, appmanager.dev_gate and appmanager.register_project work in the caller's bound "
      "worktree when the caller is bound to one, else in the project's main tree.",
      "Native plugins declare runtime native, a non-empty signer and isolation inprocess or subprocess. The "
      "development flow uses the subprocess transport: a standalone executable speaking the frame protocol over "
      "standard input and output, so crashes stay in the child, hot reload is kill and respawn, and the 30 s "
      "invoke time-out can interrupt a handler. The declared isolation chooses the transport on every host; an "
      "undeclared one means inprocess outside development; trust class third_party forces the subprocess "
      "transport; any other isolation value (such as process or sandbox) is refused when the plugin is validated.",
  };
}

// Each step holds its number, title, text and the calls it uses. The numbers are written by hand
// and match the position in the list, 0 to 11, so a step added in the middle means renumbering the
// ones after it. The call lists are separate from Reference(): names such as project.edit or
// appmanager.app_export have no row there, and a CallableInfo query for them returns nothing.
std::vector<domain::AppManagerDevGuideStep> Workflow() {
  // The steps build on each other. Generation writes the handler stubs that the next step fills
  // in, and the gate check, registration and reload must be given the same AppDir as generation,
  // or they would work on another folder. The gate check is optional because registration runs the
  // gates again. Its text repeats the seven gate names in the order of gates.h, so renaming or
  // adding a gate means changing this text too.
  return {
      {0,
       "Discover existing bundles before building",
       "List the registered apps (appmanager.list) and the projected bundles (appmanager.component_list), inspect "
       "one (appmanager.component_get) and test-drive a callable (appmanager.invoke). Mount a fitting bundle (card "
       "id \"app-bundle:{appID}:{bundleName}\") or add it to an agent kind's default bundles; write an .appdef "
       "only when none fits.",
       {"appmanager.list", "appmanager.component_list", "appmanager.component_get", "appmanager.invoke"}},
      {1,
       "Write/edit .appdef",
       "Start a new app from the template: a fresh folder without go.mod and Go files, then appmanager.dev_generate "
       "with Template true; read the scaffolded files as the syntax reference. The .appdef is the only file you "
       "declare in: bundles, callables (request, response, effect, tool name, service, timeout, expose, watch), "
       "entrypoints, events, listened host events (app_lifecycle, app_event), permissions, free-agent and "
       "plugin-agent blocks. The app block needs id, name, version and namespace. Callable ids are identifiers; "
       "timeouts range from 30 s (the default) to 15 min.",
       {"project.read", "project.write", "project.edit"}},
      {2,
       "Generate",
       "Run appmanager.dev_generate with the app folder (AppDir) and, from an agent, without ProjectId. It writes "
       "main.gen.go, the schema types, app.manifest.json, app.descriptors.json, the page client, hostproto.gen.go "
       "(typed callers for the host call ids listed under permissions; capabilities are derived from them), "
       "bundle_calls.gen.go, go.mod and the SDK copy in vendor-sdk/. handlers.go only receives new stubs. Nothing "
       "is scaffolded implicitly: without an .appdef pass Template.",
       {"appmanager.dev_generate"}},
      {3,
       "Implement handlers",
       "Edit only handlers.go. The stubs already compile and answer zero values (mutating callables announce their "
       "watched events). Handlers take no context parameter: reach the host and the log through the SDK's "
       "package-level functions. Log levels are integers: debug 0, info 1, warn 2, error 3. Listen blocks give "
       "event-handler stubs, which must return quickly.",
       {"project.read", "project.edit"}},
      {4,
       "Gate self-check (optional)",
       "Run the seven registration gates without registering (build, stub_filling, manifest_consistency, coverage, "
       "vendor_freshness, frontend_transport, bundle_drift). Pass the same AppDir as for generation.",
       {"appmanager.dev_gate"}},
      {5,
       "Register (inline gates)",
       "appmanager.register_project compiles, validates, loads and commits the plugin; the gates run again inline. "
       "Registering again replaces the app; a failure rolls back.",
       {"appmanager.register_project"}},
      {6,
       "Hot reload (dev loop)",
       "After edits call appmanager.reload_project with the same parameters as the registration, AppDir included. "
       "The old handler serves until the new one commits; the project is resolved from the caller as for "
       "generation.",
       {"appmanager.reload_project"}},
      {7,
       "Expose tools via bundles (optional)",
       "A bundle groups callables into an agent tool surface. Its description goes into the mounting agent's system "
       "prompt as tool guidance: write paragraphs with one bullet per tool. Bundles are projected as virtual "
       "components while the app is loaded (card id \"app-bundle:{appID}:{bundleName}\"); icons are an icon name or "
       "an image file of the app folder. An app without bundles gives agents no tools.",
       {"appmanager.component_list", "component_mount"}},
      {8,
       "Frontend panel (optional)",
       "A view entrypoint renders in a panel loaded through the gateway route \"/plugin/{id}/{route}\" with the "
       "reload generation as cache breaker. The gateway proxies to the plugin's own listener and injects the "
       "bootstrap snippet; the listener serves /invoke/{callableId}, /events and the app folder's static files. Use "
       "the generated client; streaming callables answer only their final response over HTTP; events reach the "
       "page and the host bus; the session cookie guards the routes; media travel as raw HTTP bodies; theme, "
       "locale and file drops arrive through the management bridge.",
       {"project.read", "project.write", "project.edit"}},
      {9,
       "Lifecycle semantics (transport matrix)",
       "Over the subprocess transport every lifecycle call takes effect at once. In process a loaded shared library "
       "cannot be replaced or unmapped: replacing or reloading to another artifact, and loading an unload-pending "
       "app, end in restart_pending and take effect at the next host start; unloading ends in unload_pending.",
       {"appmanager.register_project", "appmanager.reload_project", "appmanager.plugin_load",
        "appmanager.plugin_unload", "appmanager.unregister", "appmanager.get", "pluginhost.list_plugins"}},
      {10,
       "Frontend debugging & observability",
       "Observe the page only through a mounted panel, never by opening its file in a browser. Reload, open the "
       "view, read the page outline (about 3 s budget) and the merged logs after adding console checkpoints, invoke "
       "directly and confirm the artifact hash changed. When a panel will not load, ask appmanager.panel_topology "
       "first.",
       {"appmanager.open_view", "pluginhost.plugin_dom", "pluginhost.plugin_logs", "appmanager.invoke",
        "appmanager.get", "appmanager.reload_project"}},
      {11,
       "Packaged distribution (export → install)",
       "Export a signed package (appmanager.app_export), install it elsewhere (appmanager.install_local); the "
       "package store keeps each version and installs replace older ones.",
       {"appmanager.app_export", "appmanager.install_local", "appmanager.get", "appmanager.invoke"}},
  };
}

// Joins one computed paragraph with fixed ones. The capability list is read from the catalogue on
// each call, so a capability added there shows up without an edit here, while the remaining
// paragraphs change only by hand.
std::vector<std::string> HostAPI() {
  // The computed list has to stay the first element, because a later paragraph sends the reader to
  // "the quick reference above". The pairs of host call and capability further down, such as
  // llm.chat needing llm.invoke, are typed text. AnswerHostProtocol takes the same pairs from the
  // catalogue tables, so after a change there the two answers would differ until this paragraph is
  // edited.
  return {
      CapabilityQuickReference(),
      "Handlers reach the host through the SDK's package-level active host and log functions; the host offers two "
      "primitives, a unary invoke and a streaming invoke.",
      "Host call ids take a JSON payload and return a JSON result shaped by their request and response types; "
      "appmanager.host_protocol lists them with their type names and schema ids.",
      "Model completions stream as chunks in a generic envelope with the members \"kind\" and \"data\".",
      "The plugin serves its own HTTP surface for its page: /invoke/{callableId}, /events and the app folder's "
      "static files.",
      "Choosing a model unit: model and provider together pin a unit; neither means automatic choice; a model "
      "without provider is rejected; a pin that cannot be served falls back softly.",
      "Capabilities gate host calls: llm.complete and llm.chat need llm.invoke; project.read_file needs fs.read; "
      "project.write_file needs fs.write; config.get needs config.read; provider list and get need provider.read; "
      "aggregator list and get need aggregator.read; state.get, state.set and state.delete need app.state; "
      "app.emit needs app.emit; registry.query needs registry.read. The permissions you declare name host call "
      "ids and are the only authority.",
      "Per-app key-value state (state.get, state.set, state.delete) is the sanctioned persistence.",
      "The private app data folder under the app folder's .vadaduvaz/appdata is the second sanctioned persistence.",
      "Only the capabilities whose risk level is medium or high may write or execute; read them in the quick "
      "reference above.",
      "Host calls have a 30 s budget; the native file and folder pickers have 10 min.",
      "File and folder pickers are host calls that open the desktop's native dialog and return the chosen paths.",
      "Clipboard calls read and write the desktop clipboard's text.",
      "workspace.list_projects lists the workspace's projects.",
      "Host errors arrive in an envelope with the key \"__host_error__\"; the state client reports a missing key as "
      "not found rather than as an error.",
      "Session, request, agent and role fields in requests are metadata; authorisation is the host's alone.",
  };
}

// Answers the "security" topic with fixed statements about how registration, transports and page
// sessions behave. Nothing here enforces them: they describe rules kept elsewhere in the program,
// and must be edited when those rules change.
std::vector<std::string> Security() {
  // The first paragraph sends the reader to appmanager.host_protocol instead of listing the
  // capability names, so this text need not change when the catalogue grows.
  return {
      "Declaration is authorisation: there is no allow-list and no consent exchange. Registration rejects unknown "
      "capability names and permission references not declared in the manifest. The grantable capabilities are "
      "listed by appmanager.host_protocol.",
      "Crash containment: the subprocess transport keeps a crash in the child; an in-process plugin's crash takes "
      "the host down.",
      "Every invoke has a 30-second time-out on both transports.",
      "Identity comes from the caller's actor context; the signed session token is the only credential of "
      "session-scoped invokes.",
      "Trust class third_party forces the subprocess transport; isolation values process and sandbox are not "
      "implemented.",
      "The page's HTTP endpoints are guarded by a per-instance signed session cookie (\"zarvo_session\", HTTP-only, "
      "same-site lax) minted from a secret the host pushes at load; an empty secret switches the check off.",
      "Never put secrets in manifest fields, callable descriptions or public components.",
  };
}

// Each entry is a symptom, its cause and its cure, filled by position. All three are plain text,
// so a swapped pair would compile and mislead the reader. The entries are answered together under
// the topic "errors"; there is no search within them, so the symptom has to be recognisable by
// reading alone.
std::vector<domain::AppManagerDevGuideError> CommonErrors() {
  // Many symptoms quote the wording of a real message so that a developer can match it with what
  // is on the screen; when such a message changes, the quote has to follow. Parts in angle
  // brackets, such as the folder in "no .appdef found in <dir>", stand for text that varies. Where
  // a text is split over several literals, they still form one member, and a comma between them
  // would shift the members after it.
  return {
      {"handler body fails to compile with 'undefined: ctx' or 'cannot use ctx (no Context in scope)'",
       "Handlers have no context parameter.", "Use the SDK's package-level host and log functions."},
      {"dev_generate fails with 'app block: missing namespace field (short lowercase slug, e.g. namespace: \"totp\")' "
       "(or missing id/name/version)",
       "All four meta fields of the app block are required.", "Add id, name, version and namespace to the app block."},
      {"dev_gate build gate (or register) fails with undefined types like PingRequest/PingResponse after rewriting "
       ".appdef, and dev_generate reported Warnings about orphan handlers",
       "handlers.go is append-only; handlers of removed callables stay behind.",
       "Delete the orphan handlers named in the warnings and run dev_generate again."},
      {"dev_generate fails with 'no .appdef found in <dir>; pass Template to scaffold'",
       "The folder holds no .appdef and Template was not set.",
       "Write the .appdef first, or pass Template in a folder without go.mod and Go files."},
      {"dev_generate fails with 'template scaffold refused: <dir> contains ...'",
       "The folder already holds go.mod or Go files.", "Use a clean folder or write an .appdef."},
      {"register_project fails with 'trust/isolation rejected'",
       "Unsupported isolation, an empty signer, or a shared library of trust class third_party.",
       "Fix the plugin's isolation, signer or trust declaration."},
      {"register_project fails with 'ABI symbol not found'",
       "A shared-library artifact lacks one of the seven exported entry points.",
       "Let the release build generate the export shim."},
      {"handwritten index.html frontend gets 404/undefined on every call (window.quillnest.invoke, POST "
       "/api/pluginhost.invoke are dead)",
       "The old bridge surfaces are gone.",
       "Await window.__quillnestAppBaseReady, then fetch base + \"/invoke/\" + id; events from base + \"/events\"."},
      {"app panel renders a directory listing of the host's run directory instead of the app UI",
       "Old SDKs served the working folder.", "Refresh the app folder's SDK copy (appmanager.sdk_vendor) and rebuild."},
      {"a zip-installed native plugin's panel 404s on /plugin/{id}/index.html while its callables and manifest "
       "fetch work",
       "The static folder was not derivable for zip installs.",
       "The host now materialises the assets and pushes the folder; reinstall loaded plugins."},
      {"callable responses or task output echo absolute filesystem paths (D:\\... or /home/...)",
       "Error texts disclose host paths.", "Log the details and return path-free messages."},
      {"dev_generate fails with 'field <struct>.<field>: unknown scalar \"float64\"' (or float/int64-style Go/Rust "
       "type names)",
       "The .appdef uses a language's type names instead of the definition's scalars.",
       "Use the supported scalar names of the app definition language."},
      {"app panel will not load and you are port-scanning with netstat to find where the gateway listens",
       "The hops of a panel are not visible from outside.",
       "Ask appmanager.panel_topology for the gateway base, panel URL, listener address and expected status per hop."},
      {"dev_generate fails with 'content after app block (unbalanced braces? ...)'",
       "A stray closing brace ended the app block early.", "Balance the braces."},
      {"register_project over an already-registered app ID fails with 'schema conflict: duplicate dynamic struct ... "
       "in namespace ...'",
       "Older hosts kept the old protocol registered.", "Fixed: re-registration unregisters the old protocol first."},
      {"sdk.Log entries written at package-init stage never appear in pluginhost.plugin_logs",
       "Old SDK copies dropped early log entries.",
       "Refresh the app folder's SDK copy: early entries are now buffered and sent first."},
      {"invoke returns 'callable not found'", "The id matches no declared callable.",
       "Check the declared callables with appmanager.get."},
      {"reload_project fails but old version still works",
       "The new artifact failed validation; the old handler was kept.", "Fix the reported error and reload again."},
      {"app shows restart_pending after register/reload/plugin_load on an in-process plugin",
       "A shared library cannot be swapped while the host lives.", "Restart the host, or load manually after it."},
      {"unregister leaves app in unload_failed state", "The handler's unload failed or timed out.",
       "Retry the clean-up with appmanager.retry_cleanup."},
      {"invoke times out after 30 seconds", "A handler hung.",
       "Over subprocess the child was killed; in process the host must restart. Fix the handler."},
      {"frontend fetch to /invoke/{id} (or the EventSource on /events) returns 401 unauthorized",
       "The session cookie is missing or stale.",
       "Remount the panel; without a secret (standalone development) there is no check."},
      {"the panel's FIRST data fetch right after mount returns 404 against the gateway root (URL /invoke/{id} or "
       "/events missing the /plugin/{id} prefix)",
       "The base arrives by handshake after the first fetch.",
       "Use the generated client, which waits for the base (3 s fallback)."},
      {"frontend fetch to /invoke/{id} returns 404 callable not found although the callable is declared in .appdef",
       "Agent-only callables are not served to the page.", "Change the callable's expose or use the agent path."},
      {"frontend on<Event> subscription never fires",
       "The event is undeclared, never emitted, or the event stream "
       "never connected.",
       "Declare and emit the event and check the /events connection."},
      {"invoke reaches the handler but fails to locate external repo/workspace roots, or resolves paths under the "
       "host exe dir (e.g. .../quillnest/build/bin)",
       "Plugins run in the host's executable folder.", "Keep roots in the app state or take them from the request."},
  };
}

}  // namespace

// Writes the catalogue as one line of text: the header, then "id (risk): title — description" for
// each capability, separated by "; " and closed with a period. Two capabilities a and b with risk
// low and high give "a (low): T — D; b (high): T — D." after the header. It is the first paragraph
// of HostAPI(), and it reads the tables without changing them.
std::string CapabilityQuickReference() {
  std::vector<std::string> ids;
  // The ids are collected first and sorted on their own, so the text does not depend on the order
  // in which the catalogue is walked. The header promises this order to the reader.
  for (const auto& [id, _] : ab::Tables().CapabilityCatalog) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::string out(kQuickRefHeader);
  bool first = true;
  for (const std::string& id : ids) {
    // The lookup cannot miss, because the id was taken from this same catalogue a few lines above.
    const ab::Capability& cap = ab::Tables().CapabilityCatalog.at(id);
    // Declared inside the loop so that each capability starts with empty texts; otherwise one
    // without an English entry would show the title and description of the capability before it.
    std::string title;
    std::string desc;
    // The texts come from the English locale alone, not from the capability's own Title and
    // Description, which AnswerHostProtocol uses. A capability without locales, or without an
    // English one, is still listed with its id and risk level, and the places for title and
    // description stay empty.
    if (cap.Locales) {
      if (auto it = cap.Locales->find(std::string(ab::kLocaleEn)); it != cap.Locales->end()) {
        title = it->second.Title;
        desc = it->second.Description;
      }
    }
    // A flag is needed because the output already holds the header and is never empty here.
    // Testing for an empty string, as JoinSpaces does in host_protocol.cpp, would put a separator
    // before the first entry.
    if (!first) out += "; ";
    first = false;
    out += id + " (" + cap.RiskLevel + "): " + title + " — " + desc;
  }
  // Added after the loop, so it closes the list once. With an empty catalogue it follows the
  // header directly.
  out += ".";
  return out;
}

// Picks the guide's sections by topic. One known topic fills one member of the answer and leaves
// the others empty; everything else fills all five. The caller can therefore tell a narrowed
// answer by its empty sections and never gets an error for a topic.
domain::AppManagerDevGuideResp DevGuide(const domain::AppManagerDevGuideReq& req) {
  // Case is ignored but spaces are not removed: "Security" selects one section, while " security"
  // matches no name and brings the whole guide.
  const std::string topic = zarvo::base::ToLowerAscii(req.Topic);
  domain::AppManagerDevGuideResp out;
  // True for an empty topic and equally for an unknown one, so a misspelt "workflows" returns the
  // full guide rather than nothing. A new section needs its name in this condition as well as a
  // line below; if it were missing here, asking for it would return every section.
  const bool all = topic != "prerequisites" && topic != "workflow" && topic != "host_api" && topic != "security" &&
                   topic != "errors";
  // Each section is built only when it is wanted, so a request for another topic does not pay for
  // this text.
  if (all || topic == "prerequisites") out.Prerequisites = Prerequisites();
  if (all || topic == "workflow") out.Workflow = Workflow();
  // The one section that is not fixed text: building it walks and sorts the capability catalogue,
  // which other topics avoid.
  if (all || topic == "host_api") out.HostAPI = HostAPI();
  if (all || topic == "security") out.Security = Security();
  // The topic is called "errors" although the member it fills is CommonErrors; callers have to
  // send the short name.
  if (all || topic == "errors") out.CommonErrors = CommonErrors();
  return out;
}

// Returns the rows of Reference() whose id or description contains the query, in table order. The
// parameter rows are not searched: a word that occurs only in a parameter's description, such as
// "slashes", finds nothing. No match gives an empty list, not an error.
domain::AppManagerCallableInfoResp CallableInfo(const domain::AppManagerCallableInfoReq& req) {
  domain::AppManagerCallableInfoResp out;
  // Lowered once, ahead of the loop, and compared with lowered texts, so case does not matter. The
  // query is not trimmed, and surrounding spaces have to match as well.
  const std::string query = zarvo::base::ToLowerAscii(req.Query);
  // The table is a temporary that lives until the loop ends. The reference is not const, so that
  // an entry can be moved out below.
  for (AppManagerCallableInfoEntry& e : Reference()) {
    // An entry is dropped only when both texts miss. "CLEANUP" finds appmanager.retry_cleanup
    // through its id, although the description spells the word "clean-up". An empty query skips
    // the test and keeps the whole table.
    if (!query.empty() && zarvo::base::ToLowerAscii(e.ID).find(query) == std::string::npos &&
        zarvo::base::ToLowerAscii(e.Description).find(query) == std::string::npos) {
      continue;
    }
    // Moving is allowed because the table was built for this call alone and is thrown away after
    // the loop; with a table shared between calls, the next answer would find emptied rows.
    out.Items.push_back(std::move(e));
  }
  return out;
}

}  // namespace quillnest::appmanager::devloop
