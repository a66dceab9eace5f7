// The filesystem actor's start: the lane of the push, the thirteen calls
// with their descriptions, the start pull of the roots and the service.
#include "pkg/actor/filesystem/filesystem.h"

#include <filesystem>

#include <fmt/format.h>

#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/config/config.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

constexpr std::string_view kListDescription =
    "List directory contents as plain text (one entry per line, directories end with /). Depth controls how many "
    "levels to descend: 0 or omit for current directory only, 1 for one level, 2 for two levels, -1 for full "
    "recursion. Skips node_modules, .git, vendor, dist, build. Hidden entries (names starting with '.') are omitted "
    "by default.";
// Repeats the depth, skip and hidden-entry rules of kListDescription, because both calls take the
// same request; a change to those rules has to be worded in both texts.
constexpr std::string_view kListJSONDescription =
    "List directory contents as JSON entries. Depth controls how many levels to descend: 0 or omit for current "
    "directory only, 1 for one level, 2 for two levels, -1 for full recursion. Skips node_modules, .git, vendor, "
    "dist, build. Hidden entries (names starting with '.') are omitted by default.";
constexpr std::string_view kRootsDescription =
    "List browsable filesystem roots: the user home directory and every volume root (drive letters on Windows, \"/\" "
    "elsewhere). Used by the web/mobile file picker, which has no native folder dialog and cannot enumerate volumes "
    "client-side.";
// Shared by the text write, the base64 write and the edit. The removal has no such parameter and
// takes "force" instead.
constexpr std::string_view kConfirmParam = "Must be true when path resolves outside allowed roots.";
// Shared by the text read and the chunk read; the base64 read words its own, to add the hint about
// small binary files.
constexpr std::string_view kReadPathParam =
    "Path of the file to read. Relative paths resolve against the project's primary root directory.";

// Serves both list calls, which take the same request type, so their parameters cannot drift
// apart.
std::vector<wa::ParamDesc> ListParams() {
  return {{"path",
           "Directory to list. Defaults to the project's primary root directory; relative paths resolve "
           "against it."},
          {"depth",
           "Levels to descend: 0/omit=current dir only, 1=one level, 2=two levels, -1=full recursion "
           "(capped at 5000 entries)."},
          {"exclude", "Comma-separated directory names to skip in addition to defaults."},
          {"all", "If true, include hidden entries whose names start with '.'. Default false."}};
}

std::vector<wa::ParamDesc> GrepParams() {
  return {{"pattern", "Regular expression pattern to search for."},
          {"path", "Directory or file to search in. Defaults to the project's primary root directory."},
          {"recursive", "Search recursively through subdirectories. Default true."},
          {"ignore_case", "Case-insensitive matching."},
          {"output_mode",
           "Result format: \"files\" (default, list of matching files), \"content\" (lines with "
           "matches), \"count\" (per-file match counts)."},
          {"glob",
           "Glob patterns to filter files. Supports comma-separated patterns, brace expansion (\"*.{ts,tsx}\"), "
           "negation (\"!*_test.go\"), and path-aware patterns (\"sub/*.go\", \"**/*.go\"). Patterns without '/' "
           "or '**' match filenames at any depth, like grep --include."},
          {"head_limit", "Maximum number of matches to return. Default 250, hard cap 1000."},
          {"context", "Lines of context to include before and after each match."},
          {"before_context", "Lines of context before each match."},
          {"after_context", "Lines of context after each match."},
          {"multiline", "Enable multiline regexp mode (?s)."},
          {"invert_match", "Invert match: return lines that do NOT match the pattern."},
          {"word_regexp", "Match whole words only."}};
}

// The handler's answer, unless the caller is a plug-in: plug-ins reach only
// the text read and the text write.
template <class F>
auto ClosedToPlugins(const std::shared_ptr<Actor::Service>& s, const wa::PureContextPtr& c, std::string_view call,
                     F&& f) -> decltype(f()) {
  // The refusal comes before f is run, so a refused plug-in's request never gets to the service
  // method behind it. f is called before this function returns, which is why the handlers below
  // may hand in lambdas that capture their request by reference.
  if (zb::Status st = s->RefusePluginCaller(c, call); !st) return zb::Fail(st.error());
  return f();
}

}  // namespace

// Works on its own copy of the configuration, taken once: the Options hold plain values, and a
// later change of the configuration does not reach an actor already built from them.
Options OptionsFromConfig() {
  const config::Config c = config::Get();
  Options o;
  o.data_dir = config::ResolveDataDir(c.DataDir);
  // Built from the resolved folder of the line above, not from the raw setting, so the order of
  // the two matters. A resolved "/srv/q" gives "/srv/q/data".
  o.system_project_dir = (std::filesystem::path(o.data_dir) / "data").string();
  o.actor_data_dir = config::ActorDataDir();
  return o;
}

// Only builds the service; no call can be answered until OnStart has registered the handlers.
Actor::Actor(Options options) : service_(std::make_shared<Service>(std::move(options))) {}

// Gives up the actor's own hold on the service. Handlers registered by OnStart hold it too, so it
// lives until the last of them is gone.
Actor::~Actor() = default;

std::string Actor::Type() const { return std::string(kActorType); }

// Goes from the logger to the lane, the calls, the roots and at last the exposure. The first lane,
// call or exposure that fails ends the start with an error naming the step; nothing registered
// before it is taken back here.
zb::Status Actor::OnStart(const wa::ContextPtr& ctx) {
  // Set before anything is registered: the roots push uses the service's log without a null check.
  service_->log = ctx->Logger();
  service_->log->Info(msg::kLogStarting, {"id", ctx->Self() ? ctx->Self()->ID().String() : std::string()});
  // Comes before the rows because the roots push names this lane in its options; the other twelve
  // calls name none.
  if (zb::Status st = ctx->RegisterLoop(kLoopFsOps, wa::kStateful); !st) {
    return zb::Fail(zb::Error::Prefix(msg::kRegisterLoop, st.error()));
  }
  // Each handler captures this pointer by value and none captures the actor itself, so a handler
  // stays valid even if it outlasts the Actor object.
  const std::shared_ptr<Service> s = service_;
  using P = wa::PureContextPtr;
  const auto pub = wa::WithVisibility(wa::kVisibilityPublic);
  // Each call's true effect: reads change nothing, a new file or an edit
  // changes a file, and a whole-file replacement or a removal leaves
  // nothing to go back to.
  const auto reads = wa::WithEffect("none");
  const auto changes = wa::WithEffect("mutating");
  const auto destroys = wa::WithEffect("irreversible");
  // One call waiting to be registered. Gathering the calls first leaves a single place below that
  // registers them and words the error. The id is a view, so it has to point at text that outlives
  // the rows, as the kCall constants do.
  struct Row {
    std::string_view id;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  // Registration order is the order of the service's call table.
  std::vector<Row> rows;
  rows.push_back({kCallList,
                  [s](P c, domain::FileSystemListReq r) {
                    // The call's id is passed a second time for RefusePluginCaller; it has to
                    // match the id of the row.
                    return ClosedToPlugins(s, c, kCallList, [&] { return s->List(c, r); });
                  },
                  {pub, reads, wa::WithDescription(std::string(kListDescription)), wa::WithParams(ListParams())}});
  // Goes to the service without ClosedToPlugins, since plug-ins may use this call. Its offset
  // counts lines from 1, unlike the chunk read's, which counts bytes.
  rows.push_back({kCallRead,
                  [s](P c, domain::FileSystemReadReq r) { return s->Read(c, r); },
                  {pub, reads, wa::WithDescription("Read a text file"),
                   wa::WithParams({{"path", std::string(kReadPathParam)},
                                   {"offset", "First line to read (1-indexed). Omit to start from the beginning."},
                                   {"limit", "Maximum number of lines to read. Omit to read the entire file."}})}});
  rows.push_back({kCallReadBase64,
                  [s](P c, domain::FileSystemReadBase64Req r) {
                    return ClosedToPlugins(s, c, kCallReadBase64, [&] { return s->ReadBase64(c, r); });
                  },
                  {pub, reads, wa::WithDescription("Read a file as base64"),
                   wa::WithParams({{"path",
                                    "Path of the file to read as base64. Relative paths resolve against the "
                                    "project's primary root directory. Use for small binary files like "
                                    "images."}})}});
  // A caller walks a large file by moving the byte offset on. With the stated maximum of 524288
  // bytes, a file of 1200000 bytes takes three reads, at offsets 0, 524288 and 1048576, the last
  // one giving 151424 bytes.
  rows.push_back({kCallReadChunk,
                  [s](P c, domain::FileSystemReadChunkReq r) {
                    return ClosedToPlugins(s, c, kCallReadChunk, [&] { return s->ReadChunk(c, r); });
                  },
                  {pub, reads, wa::WithDescription("Read a chunk of a file"),
                   wa::WithParams({{"path", std::string(kReadPathParam)},
                                   {"offset", "Byte offset to start reading at"},
                                   {"length", "Number of bytes to read (max 524288)"}})}});
  // Open to plug-ins like the text read, so it also bypasses ClosedToPlugins. The "mutating" label
  // rests on the promise in the description that an existing file is rejected; a write that
  // replaced files would need the label of the base64 write.
  rows.push_back({kCallWrite,
                  [s](P c, domain::FileSystemWriteReq r) { return s->Write(c, r); },
                  {pub, changes, wa::WithDescription("Create a new file. Rejects if file already exists."),
                   wa::WithParams({{"path",
                                    "Path of the file to create. Relative paths resolve against the "
                                    "project's primary root directory."},
                                   {"content", "Content to write"},
                                   {"confirm", std::string(kConfirmParam)}})}});
  // Labelled irreversible, unlike the text write, because it may replace a file whose old content
  // is then gone.
  rows.push_back({kCallWriteBase64,
                  [s](P c, domain::FileSystemWriteBase64Req r) {
                    return ClosedToPlugins(s, c, kCallWriteBase64, [&] { return s->WriteBase64(c, r); });
                  },
                  {pub,
                   wa::WithDescription("Write a file from base64-encoded content, overwriting any existing file. Use "
                                       "for binary files (images, archives) that cannot be expressed as text."),
                   wa::WithParams({{"path",
                                    "Path of the file to write. Relative paths resolve against the project's "
                                    "primary root directory."},
                                   {"content", "Base64-encoded file content (standard encoding)."},
                                   {"confirm", std::string(kConfirmParam)}}),
                   destroys}});
  rows.push_back(
      {kCallEdit,
       [s](P c, domain::FileSystemEditReq r) {
         return ClosedToPlugins(s, c, kCallEdit, [&] { return s->Edit(c, r); });
       },
       {pub, changes,
        wa::WithDescription("Edit an existing file by replacing text. Use as the sole modification channel."),
        wa::WithParams({{"path",
                         "Path of the file to edit. Relative paths resolve against the project's primary "
                         "root directory."},
                        {"old_string", "Exact text to replace. Ignored when overwrite=true."},
                        {"new_string",
                         "Replacement text. When overwrite=true, this becomes the entire new file "
                         "content."},
                        {"replace_all",
                         "If true, replace every occurrence. Default false. Ignored when "
                         "overwrite=true."},
                        {"overwrite", "If true, replace the entire file content with new_string. Default false."},
                        {"confirm", std::string(kConfirmParam)}})}});
  // Takes the same request as the plain-text list and differs in the form of the answer, which is
  // why it has its own description but shares the parameters.
  rows.push_back({kCallListJSON,
                  [s](P c, domain::FileSystemListReq r) {
                    return ClosedToPlugins(s, c, kCallListJSON, [&] { return s->ListJSON(c, r); });
                  },
                  {pub, reads, wa::WithDescription(std::string(kListJSONDescription)), wa::WithParams(ListParams())}});
  // Takes no request, only the context. The written-out return type makes the answer a Result
  // whatever Roots() itself hands back.
  rows.push_back({kCallRoots,
                  [s](P) -> Result<domain::FileSystemRootsResp> { return s->Roots(); },
                  {pub, reads, wa::WithDescription(std::string(kRootsDescription))}});
  // The comma has two roles in a pattern: in "*.ts,*.tsx" it separates two patterns, in
  // "*.{ts,tsx}" it separates the choices inside one. Both name the same files.
  rows.push_back(
      {kCallGlob,
       [s](P c, domain::FileSystemGlobReq r) {
         return ClosedToPlugins(s, c, kCallGlob, [&] { return s->Glob(c, r); });
       },
       {pub, reads, wa::WithDescription("Find files matching a glob pattern."),
        wa::WithParams({{"pattern",
                         "Glob pattern. Supports ** for recursive matching, comma-separated multiple "
                         "patterns (\"*.ts,*.tsx\"), and brace expansion (\"*.{ts,tsx}\")."},
                        {"path", "Directory to search in. Defaults to the project's primary root directory."},
                        {"type", "Filter by type: \"f\" for files, \"d\" for directories."},
                        {"maxdepth", "Maximum directory depth to recurse into."}})}});
  rows.push_back({kCallGrep,
                  [s](P c, domain::FileSystemGrepReq r) {
                    return ClosedToPlugins(s, c, kCallGrep, [&] { return s->GrepFiles(c, r); });
                  },
                  {pub, reads, wa::WithDescription("Search files for a pattern. Default output_mode is files."),
                   wa::WithParams(GrepParams())}});
  // Two separate permissions: "recursive" is for directories, "force" for protected paths, and
  // neither is described as standing in for the other.
  rows.push_back(
      {kCallRm,
       [s](P c, domain::FileSystemRmReq r) { return ClosedToPlugins(s, c, kCallRm, [&] { return s->Rm(c, r); }); },
       {pub, destroys, wa::WithDescription("Remove files or directories. Directories require recursive=true."),
        wa::WithParams({{"path",
                         "Path of the file or directory to remove. Relative paths resolve against "
                         "the project's primary root directory."},
                        {"recursive", "Remove directories recursively. Required for directories."},
                        {"force", "Skip confirmation for protected paths."}})}});
  // The only internal call. It hands the service the allowed roots, which bound what developers,
  // operators and viewers reach and decide when an administrator is asked to confirm a change.
  rows.push_back({kCallSyncRoots,
                  [s](wa::ContextPtr, domain::FileSystemSyncRootsReq r) -> Status {
                    // Counted before the move on the next line, after which the size of r.Roots
                    // can no longer be relied on.
                    const auto count = static_cast<std::int64_t>(r.Roots.size());
                    s->SetAllowedRoots(std::move(r.Roots));
                    s->log->Info(msg::kLogUpdated, {"count", count});
                    return {};
                  },
                  {wa::WithVisibility(wa::kVisibilityInternal), changes, wa::WithLoop(std::string(kLoopFsOps))}});
  // The handlers are moved out, since the rows are dropped when the start ends.
  for (Row& row : rows) {
    // The first refusal ends the loop, so later rows stay unregistered. The error text cuts the
    // service name and one separator off the id: "filesystem" has 10 characters, so substr(11)
    // leaves just the call's own name. An id shorter than that cut would make substr throw, so
    // each id must begin with the service name.
    if (zb::Status st = ctx->Register(row.id, std::move(row.handler), row.options); !st) {
      // "filesystem: register <call id without its prefix>: <cause>"
      return zb::Fail(zb::Error::Prefix(fmt::format("filesystem: register {}", row.id.substr(kServiceName.size() + 1)),
                                        st.error()));
    }
  }
  // No result is taken, so the start goes on even when no root was learnt. While the allowed roots
  // are empty, a developer's path counts as outside, but an administrator's change goes through
  // without a request to confirm.
  service_->SyncRootsFromWorkspace(ctx);
  // Last on purpose: by now every call is registered and the roots have been asked for, so the
  // service is not exposed half set up.
  if (zb::Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Error::Prefix(msg::kExpose, st.error()));
  }
  return {};
}

// Reads the configuration anew each time, so two actors made at different moments may get
// different folders.
wa::ActorPtr NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

}  // namespace quillnest::filesystem
