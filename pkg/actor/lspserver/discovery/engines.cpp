// The language engine constructors: discovery, command line, stderr
// bridge, stdio engine.
#include "pkg/actor/lspserver/discovery/engines.h"

#include <filesystem>

#include "pkg/actor/lspserver/discovery/discovery.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver::discovery {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

struct TSVersion {
  std::string Version;
  std::string Source;
};
ZARVO_RECORD(TSVersion, "lspserver", ZARVO_FIELD(Version, "Version", R"(json:"version")"),
             ZARVO_FIELD(Source, "Source", R"(json:"source")"));
// The outer layer of the notification: {"params":{"version":"6.0.0"}} puts "6.0.0" into
// Params.Version. The JSON keys come from the field tags, not from the member names.
struct TSVersionNotice {
  TSVersion Params;
};
ZARVO_RECORD(TSVersionNotice, "lspserver", ZARVO_FIELD(Params, "Params", R"(json:"params")"));

// The shared last step of the constructors below: it splits the command line, creates the stdio
// engine and wraps it in T. T must be constructible from the shared stdio engine, have
// SetCommandLine and convert to EnginePtr.
template <class T>
Result<EnginePtr> Start(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::vector<std::string> argv,
                        std::string stderr_message, engine::StdioOptions options = {}) {
  engine::ProcessSpec spec;
  // argv must not be empty, since its first element is the program. {node, "/p/out/cli.js",
  // "start"} becomes program node with the other two as arguments. Both are copied because the
  // whole list is still needed for SetCommandLine.
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stderr_sink = engine::StderrBridge(log, std::move(stderr_message));
  Result<std::shared_ptr<engine::StdioEngine>> e =
      engine::StdioEngine::New(life, std::move(spec), log, std::move(diags), std::move(options));
  // On failure no T is created, and the caller gets the stdio engine's error unchanged.
  if (!e) return zb::Fail(e.error());
  auto out = std::make_shared<T>(*e);
  out->SetCommandLine(std::move(argv));
  return EnginePtr(out);
}

// Joins with one separator: "/p" and "out/cli.js" give "/p/out/cli.js". `rel` must be relative,
// because an absolute path would replace `dir`.
std::string Join(std::string_view dir, std::string_view rel) { return (fs::path(dir) / fs::path(rel)).string(); }

}  // namespace

// Levels 1 to 4 pass through; anything else, such as 0 or 5, becomes 2, so the server is not
// started with a level outside that range.
int TSLogLevel(int level) { return level >= 1 && level <= 4 ? level : 2; }

// The entry must equal one of the constants in full; a bare file name or another path to the same
// script gets "web".
std::string WebStderrMessage(std::string_view entry) {
  std::string_view which = "web";
  if (entry == kCSSEntry) which = "css";
  if (entry == kHTMLEntry) which = "html";
  if (entry == kJSONEntry) which = "json";
  return fmt::format("lspserver: {} language server stderr", which);
}

Result<EnginePtr> NewGoEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags) {
  Result<std::string> gopls = FindGoplsInstall();
  if (!gopls) return zb::Fail(gopls.error());
  // gopls needs no arguments: started without a command it serves the language protocol on its
  // standard streams.
  return Start<GoEngine>(life, log, std::move(diags), {*gopls}, "lspserver: gopls stderr");
}

Result<EnginePtr> NewTSEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                              std::string_view cli, std::string_view typescript_dir, int log_level,
                              std::string_view root) {
  Result<NodeScript> found = FindTSInstall(node, cli, typescript_dir, root);
  if (!found) return zb::Fail(found.error());
  engine::StdioOptions o;
  // Without a known TypeScript folder no path is sent, which leaves the choice of TypeScript to
  // the server.
  if (found->typescript_dir.empty()) {
    o.InitOptions = "{}";
  } else {
    std::string path;
    // Adds the surrounding quotes and escapes the text, so a quote or backslash in the folder name
    // cannot break the JSON. For /r/typescript the options become
    // {"tsserver":{"path":"/r/typescript"}}.
    zb::AppendJSONQuoted(path, found->typescript_dir);
    o.InitOptions = R"({"tsserver":{"path":)" + path + "}}";
  }
  // The callback is handed to the engine and can run after this function has returned, so it
  // captures nothing; the logger comes in as an argument.
  o.OnNotification = [](const LoggerPtr& l, std::string_view method, std::string_view message) {
    if (method == "$/typescriptVersion") {
      TSVersionNotice n;
      (void)zarvo::transport::UnmarshalJSON(message, n);
      // The result of the parse is ignored, so this line is logged for a malformed message too;
      // fields that were not filled stay empty.
      l->Info("lspserver: tsserver version", {"version", n.Params.Version, "source", n.Params.Source});
      return;
    }
    // Other notifications leave only their method name in the log, not their content.
    l->Debug("lspserver: ts engine notification", {"method", std::string(method)});
  };
  // found->dir already names the CLI script here, so it is not joined with an entry as for the
  // other node servers.
  return Start<TSEngine>(life, log, std::move(diags),
                         {found->node, found->dir, "--stdio", "--log-level", std::to_string(TSLogLevel(log_level))},
                         "lspserver: typescript-language-server stderr", std::move(o));
}

Result<EnginePtr> NewPYEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                              std::string_view package_dir, std::string_view root) {
  Result<NodeScript> found = FindPYInstall(node, package_dir, root);
  if (!found) return zb::Fail(found.error());
  // found->dir is the package folder, so the script's name has to be added before node can run it.
  return Start<PYEngine>(life, log, std::move(diags), {found->node, Join(found->dir, "langserver.index.js"), "--stdio"},
                         "lspserver: pyright stderr");
}

Result<EnginePtr> NewRSEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view server,
                              std::string_view root) {
  Result<std::string> found = FindRSInstall(server, root);
  if (!found) return zb::Fail(found.error());
  return Start<RSEngine>(life, log, std::move(diags), {*found, "--stdio"}, "lspserver: rust-analyzer stderr");
}

Result<EnginePtr> NewClangdEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view server,
                                  std::string_view root) {
  Result<std::string> found = FindClangdInstall(server, root);
  if (!found) return zb::Fail(found.error());
  return Start<ClangdEngine>(life, log, std::move(diags), {*found, "--background-index", "--clang-tidy"},
                             "lspserver: clangd stderr");
}

// One constructor serves the CSS, HTML and JSON servers, which share a package. `entry` is used
// three times: to find the folder, to build the script path and to choose the stderr label. A
// missing entry is reported by FindWEBInstall, before any process is set up.
Result<EnginePtr> NewWebEngineFor(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                                  std::string_view package_dir, std::string_view entry, std::string_view root) {
  Result<NodeScript> found = FindWEBInstall(node, package_dir, entry, root);
  if (!found) return zb::Fail(found.error());
  return Start<WEBEngine>(life, log, std::move(diags), {found->node, Join(found->dir, entry), "--stdio"},
                          WebStderrMessage(entry));
}

Result<EnginePtr> NewBashEngine(const ContextPtr& life, LoggerPtr log, DiagnosticsFn diags, std::string_view node,
                                std::string_view package_dir, std::string_view root) {
  Result<NodeScript> found = FindBashInstall(node, package_dir, root);
  if (!found) return zb::Fail(found.error());
  // The server speaks over its standard streams under the command
  // "start"; it refuses "--stdio" as an unknown command and exits.
  return Start<BashEngine>(life, log, std::move(diags), {found->node, Join(found->dir, "out/cli.js"), "start"},
                           "lspserver: bash-language-server stderr");
}

}  // namespace quillnest::lspserver::discovery
