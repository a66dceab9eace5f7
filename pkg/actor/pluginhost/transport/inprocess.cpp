// The in-process transport over the plug-in library loader.
#include "pkg/actor/pluginhost/transport/inprocess.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <vector>

#include "pkg/actor/pluginhost/bridge/callback.h"
#include "pkg/pluginhost/envelope.h"
#include "pkg/pluginhost/validate.h"
#include "pkg/pluginloader/library.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost::transport {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace pl = quillnest::pluginloader;

namespace {

// Exports looked up by name when a library is opened. Each is optional: Open skips the step of one
// that is missing.
constexpr std::string_view kExportSetHostBridge = "PluginSetHostBridge";
constexpr std::string_view kExportOnLoad = "PluginOnLoad";
constexpr std::string_view kExportLog = "PluginLog";
constexpr std::string_view kKeyStaticDir = "staticDir";
constexpr std::string_view kKeyDataDir = "dataDir";
// The host never unmaps a plug-in's code: threads or callbacks it left
// behind would run into unmapped pages.
constexpr std::string_view kLogCloseSkipped =
    "pluginhost: skipping library close on {} (library unload crash hazard); handle leaked until process exit";

using SetHostBridgeFn = std::int32_t(std::uintptr_t);
using OnLoadFn = std::int32_t(const char*, const char*);
using LogFn = std::int32_t(std::uint8_t*, std::int32_t);

bool EqualFold(std::string_view a, std::string_view b) { return zb::EqualFoldAscii(a, b); }

// Hands every entry of one drained batch to the sink; a batch that is not
// an array of {Level, Message} objects is dropped whole.
void DrainLogs(LogFn* drain, observe::PluginLogSink& sink, const std::string& plugin_id) {
  // A buffer for each call, so drains running at the same time share no memory here.
  std::vector<std::uint8_t> buf(kLogDrainBytes);
  const std::int32_t n = drain(buf.data(), kLogDrainBytes);
  // The count comes from the plug-in. Zero or a negative one means there is nothing to read, and
  // one above the buffer size is refused, so the view below stays inside buf and is not empty when
  // back() is called.
  if (n <= 0 || n > kLogDrainBytes) return;
  std::string_view text(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
  // One closing NUL may be counted in the length; the JSON parser would reject it as extra text.
  // "[{}]" with its NUL gives n = 5 and is parsed as 4 characters.
  if (text.back() == '\0') text.remove_suffix(1);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return;
  // The defaults stand for members that are absent or null: {} becomes level 0 with an empty
  // message.
  struct Entry {
    int level = 0;
    std::string message;
  };
  // Entries are gathered first and handed on only after the last one has passed, which is what
  // makes a bad item drop the whole batch, including the good items before it.
  std::vector<Entry> entries;
  for (const json::value& item : v.as_array()) {
    if (!item.is_object()) return;
    Entry e;
    for (const auto& m : item.as_object()) {
      if (EqualFold(m.key(), "Level")) {
        if (m.value().is_null()) continue;
        // Only whole numbers pass; 2.0 parses as a double and drops the batch.
        if (!m.value().is_int64()) return;
        e.level = static_cast<int>(m.value().as_int64());
      } else if (EqualFold(m.key(), "Message")) {
        if (m.value().is_null()) continue;
        if (!m.value().is_string()) return;
        e.message = std::string(m.value().as_string());
      }
    }
    entries.push_back(std::move(e));
  }
  for (const Entry& e : entries) sink.LogPluginEntry(plugin_id, 0, e.level, e.message);
}

}  // namespace

std::string SanitizeInProcessOnLoadConfig(std::string_view config) {
  // Must come before the parse, which would fail on blank text and turn it into "".
  if (zb::TrimSpace(config).empty()) return std::string(config);
  boost::system::error_code ec;
  json::value v = json::parse(config, ec);
  if (ec || !v.is_object()) return "";
  std::string static_dir;
  std::string data_dir;
  // Member names match without regard to case, the last one winning;
  // members of other names are ignored.
  for (const auto& m : v.as_object()) {
    // Stays null for the address and the secret: they are known names, so their type is still
    // checked, but their value goes nowhere.
    std::string* target = nullptr;
    if (EqualFold(m.key(), kKeyStaticDir)) target = &static_dir;
    if (EqualFold(m.key(), kKeyDataDir)) target = &data_dir;
    const bool known = target != nullptr || EqualFold(m.key(), "httpAddr") || EqualFold(m.key(), "sessionSecret");
    // A null does not clear a value taken from an earlier spelling of the same name.
    if (!known || m.value().is_null()) continue;
    // Holds for every known name: {"httpAddr":1,"staticDir":"/s"} gives "", not the folder alone.
    if (!m.value().is_string()) return "";
    if (target) *target = std::string(m.value().as_string());
  }
  // Built anew from the two folder strings instead of deleting members from the input, so no other
  // member can slip through.
  json::object out;
  if (!static_dir.empty()) out[kKeyStaticDir] = static_dir;
  if (!data_dir.empty()) out[kKeyDataDir] = data_dir;
  return json::serialize(out);
}

zb::Result<OpenedArtifact> InProcessTransport::Open(const domain::PluginAbi&, const std::string& artifact_path,
                                                    const std::string& entry_symbol, const std::string& plugin_id,
                                                    const std::set<std::string>& granted,
                                                    std::string_view on_load_config) {
  // The order below matters: the bridge is installed before the load callback runs, as that
  // callback may already call the host. From here to the load callback's check, each failing path
  // releases the library before it returns.
  zb::Result<pl::Library> opened = pl::Library::Open(artifact_path);
  if (!opened) return zb::Fail(opened.error());
  pl::Library lib = *opened;

  // Bundle call ids and capabilities are told apart by the bridge.
  auto host_bridge = std::make_shared<bridge::HostBridge>(
      plugin_id, std::vector<std::string>(granted.begin(), granted.end()), options_.services);
  SetHostBridgeFn* set_bridge = nullptr;
  if (lib.Symbol(kExportSetHostBridge, set_bridge)) {
    zb::Result<bridge::HostInvokeFn> cb =
        bridge::MakeCallback(std::make_shared<bridge::CallbackServer>(host_bridge, options_.logger));
    // Collects either failure, making the callback or the plug-in refusing it, so that one exit
    // below releases the library and wraps the error.
    zb::Status st = cb ? zb::Status{} : zb::Status(zb::Fail(cb.error()));
    if (cb) {
      if (const std::int32_t rc = set_bridge(reinterpret_cast<std::uintptr_t>(*cb)); rc != 0) {
        st = zb::Fail(zb::Errorf("PluginSetHostBridge returned status {}", rc));
      }
    }
    if (!st) {
      lib.Release();
      return zb::Fail(zb::Wrapf(st.error(), "pluginhost: set host bridge: {}", st.error().Text()));
    }
  }

  const std::string config = SanitizeInProcessOnLoadConfig(on_load_config);
  OnLoadFn* on_load = nullptr;
  if (lib.Symbol(kExportOnLoad, on_load)) {
    const std::string id = plugin_id;  // NUL-terminated copies
    const std::string cfg = config;
    // An empty configuration reaches the plug-in as a null pointer, while "{}" and blank text
    // arrive as strings. Any status but 0 fails the open.
    if (const std::int32_t rc = on_load(id.c_str(), cfg.empty() ? nullptr : cfg.c_str()); rc != 0) {
      lib.Release();
      const zb::Error cause = zb::Errorf("plugin OnLoad returned status {}", rc);
      return zb::Fail(zb::Wrapf(cause, "pluginhost: OnLoad: {}", cause.Text()));
    }
  }

  LogFn* drain = nullptr;
  // Sets null explicitly, because the invoke function takes a non-null pointer as the sign that
  // there is a drain.
  if (!lib.Symbol(kExportLog, drain)) drain = nullptr;
  const std::shared_ptr<observe::PluginLogSink> sink = options_.sink;
  // The name is not looked up here; a library without this export opens and then fails on each
  // invocation.
  const std::string symbol = entry_symbol.empty() ? std::string(kDefaultEntrySymbol) : entry_symbol;

  OpenedArtifact out;
  // Captures copies and not the transport, so the function can be called after the transport is
  // gone.
  out.invoke = [lib, symbol, drain, sink, plugin_id](const wendrel::concurrency::ContextPtr& ctx,
                                                     std::string_view callable,
                                                     std::string_view payload) -> zb::Result<std::string> {
    // A call into the library runs to its end: it cannot be interrupted.
    const std::string envelope = EncodeInvokeEnvelope(callable, payload, InvokeMetaFrom(ctx));
    // The capacity offered for the reply: a 200-byte envelope gives 200 + 1048576 = 1048776 bytes.
    zb::Result<std::string> frame =
        lib.Invoke(symbol, envelope, static_cast<std::int64_t>(envelope.size()) + kInProcessResponseSlack);
    // Drained before the result is looked at, so that the lines logged by a failed call reach the
    // sink too.
    if (drain && sink) DrainLogs(drain, *sink, plugin_id);
    if (!frame) return zb::Fail(frame.error());
    zb::Result<std::string_view> body = DecodeInvokeFrame(*frame);
    if (!body) return zb::Fail(body.error());
    // The body is only a view and frame ends with this call, so the caller gets a string of its
    // own.
    return std::string(*body);
  };
  // Holds no library handle and keeps no state: each call logs the same warning again and reports
  // success, and without a sink it does nothing.
  out.closer = [sink, plugin_id]() -> zb::Status {
    if (sink)
      sink->LogPluginEntry(plugin_id, 0, observe::kLevelWarn, fmt::format(fmt::runtime(kLogCloseSkipped), kHostOS));
    return {};
  };
  return out;
}

}  // namespace quillnest::pluginhost::transport
