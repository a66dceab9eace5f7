// The catalogue's contents: 37 capabilities with their texts in both
// locales, 55 host calls and the four listenable host event kinds.
#include <utility>

#include "pkg/appbinding/catalogue.h"
#include "pkg/appbinding/routes.h"
#include "pkg/appbinding/sdk_records.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/browser_cookie.h"
#include "pkg/domain/gen/provider.h"

namespace quillnest::appbinding {

namespace {

namespace zs = zarvo::schema;
using std::chrono::seconds;

struct CapRow {
  const char* id;
  const char* risk;
  const char* en_title;
  const char* zh_title;
  const char* en_description;
  const char* zh_description;
  std::vector<std::string> prefixes;
};

// In registration order. "agent.read" is high risk: it hands the app any
// agent's conversation, which is as much as "agent.observe" gives.
const std::vector<CapRow>& CapRows() {
  static const std::vector<CapRow>* const rows = new std::vector<CapRow>{
      {"agent.read",
       "high",
       "Read agent conversation",
       "读取 agent 会话",
       "Allows the app to read a target agent's conversation text (last N entries, read-only) to render assistant "
       "replies in its panel.",
       "允许应用读取指定 agent 的对话文本（最近 N 条,只读）,用于面板渲染助手回复。",
       {}},
      {"browser.cookies.read",
       "high",
       "Read browser cookies (plaintext credentials)",
       "读取浏览器 Cookie（明文凭证）",
       "Allows the app to read cookies from the host browser's independent instances; returns plaintext cookie values "
       "— the login-equivalent credentials for those sites. The shared global host profile and per-app panel profiles "
       "are never readable; an optional Domain filter returns only matching-site cookies.",
       "允许应用读取宿主浏览器独立实例（independent profile）的 Cookie，返回明文 cookie "
       "值——等同该站点的登录凭证。共享的 global 宿主登录态与各应用面板 profile 一律不可读；可选 Domain "
       "过滤只返回匹配站点的 cookie。",
       {}},
      {"browser.instances.list",
       "medium",
       "List independent browser instances",
       "列出独立浏览器实例",
       "Returns the host-managed independent browser instances (Id, name, current URL and page title only) for "
       "instance pickers. The shared global host profile and per-app panel profiles are not listed; no cookies, proxy "
       "settings, or credentials are included.",
       "返回宿主管理的 independent 浏览器实例列表（仅 Id、名称、当前 URL、页面标题），供前端选择实例。共享 global 宿主 "
       "profile 与各应用面板 profile 不在列表内；不含 Cookie、代理或任何凭证。",
       {}},
      {"bundle.invoke",
       "medium",
       "Bundle invoke",
       "插件互调（Bundle）",
       "Allows the app to call callables exposed by other plugins it depends on (cross-plugin invocation).",
       "允许应用调用其所依赖的其他插件暴露的 callable（跨插件调用）。",
       {"plugin."}},
      {"clipboard.write",
       "low",
       "Write system clipboard",
       "写入系统剪贴板",
       "Allows the app to put PNG image bytes and/or text on the system clipboard, replacing its current content.",
       "允许应用把图像（PNG）和/或文本写入系统剪贴板，覆盖当前剪贴板内容。",
       {}},
      {"clipboard.read",
       "medium",
       "Read system clipboard",
       "读取系统剪贴板",
       "Allows the app to read the image (PNG) and text currently on the system clipboard — clipboards can hold "
       "secrets like passwords; grant only when clearly needed.",
       "允许应用读取系统剪贴板当前持有的图像（PNG）与文本——剪贴板可能包含密码等敏感内容，请仅在明确需要时授予。",
       {}},
      {"db.profile.read",
       "medium",
       "Read database connection profiles",
       "读取数据库连接配置",
       "Allows the app to read the host dbmanager connection profile list (masked: endpoints, usernames and "
       "credential-presence flags only, never the credentials themselves).",
       "允许应用读取宿主 dbmanager 的数据库连接 profile 列表（脱敏：仅 endpoint/用户名与凭据存在标志，不含凭据本体）。",
       {}},
      {"db.dial",
       "high",
       "Resolve database credentials (high risk)",
       "解析数据库连接凭据（高风险）",
       "Allows the app to resolve a profile into complete dial parameters: endpoint, tunnel-local address, TLS "
       "decision and plaintext credentials — equivalent to handing the app the database password.",
       "允许应用按 profile 解析出完整的数据库拨号参数：endpoint、隧道本地地址、TLS "
       "决策与明文凭据——等同把数据库密码交给应用。",
       {}},
      {"dialog.openFile",
       "low",
       "Open file picker",
       "打开文件选择器",
       "Allows the app to open the host's native file picker and receive the absolute paths of the selected files "
       "(addresses only, no content is read; cancel returns an empty array).",
       "允许应用弹出宿主原生文件选择对话框，并接收所选文件的绝对路径（仅返回地址，不读取内容；取消时返回空数组）。",
       {}},
      {"dialog.openFolder",
       "low",
       "Open folder picker",
       "打开文件夹选择器",
       "Allows the app to open the host's native folder picker and receive the absolute path of the selected folder "
       "(single selection only; addresses only, no content is read; cancel returns an empty array).",
       "允许应用弹出宿主原生文件夹选择对话框，并接收所选文件夹的绝对路径（仅单选；仅返回地址，不读取内容；取消时返回空"
       "数组）。",
       {}},
      {"dialog.saveFile",
       "low",
       "Open save-file dialog",
       "打开保存文件对话框",
       "Allows the app to open the host's native save-file dialog and receive the absolute path of the chosen save "
       "location (address only, no content is written; cancel returns an empty path).",
       "允许应用弹出宿主原生保存文件对话框，并接收所选保存位置的绝对路径（仅返回地址，不写入内容；取消时返回空路径）。",
       {}},
      {"stats.read",
       "low",
       "Read usage statistics",
       "读取用量统计",
       "Allows the app to read host AI usage statistics (aistats.query/series/cost_list/aggregates: token costs, call "
       "series, and aggregated views; read-only).",
       "允许应用读取宿主 AI 用量统计（aistats.query/series/cost_list/aggregates：token "
       "成本、调用序列与聚合视图，只读）。",
       {}},
      {"discovery.read",
       "low",
       "Discover host capabilities & services",
       "发现宿主能力与服务",
       "Allows the app to query the host capability catalog and service registry "
       "(oracle.capability_discover/capability_explain/search_services/get_diagnostic/list_diagnostics + "
       "unified_graph.history: capability explanations, service listings, diagnostic reports, and topology history; "
       "read-only metadata).",
       "允许应用查询宿主能力目录与服务注册表（oracle.capability_discover/capability_explain/search_services/"
       "get_diagnostic/list_diagnostics + "
       "unified_graph.history：能力说明、服务清单、诊断报告与拓扑历史，只读元数据）。",
       {}},
      {"wiki.read",
       "low",
       "Read project wiki",
       "读取项目 wiki",
       "Allows the app to read project wiki cards "
       "(project.wiki_get_card/get_card_hierarchy/get_cards_batch/get_concept_tree/list_cards/search_card_content: "
       "card bodies, hierarchy, and search; read-only).",
       "允许应用读取项目 wiki "
       "卡片（project.wiki_get_card/get_card_hierarchy/get_cards_batch/get_concept_tree/list_cards/"
       "search_card_content：卡片正文、层级与检索，只读）。",
       {}},
      {"zarvo.invoke",
       "medium",
       "Zarvo script host invoke",
       "Zarvo 脚本调用宿主 callable",
       "Allows the app's Zarvo script to relay invocations to host actor callables (including MCP tools and other "
       "apps); targets still enforce their own policy and timeouts.",
       "允许应用的 Zarvo 脚本中继调用宿主 actor callable（含 MCP 工具与其他应用），调用仍受目标侧策略与超时约束。",
       {}},
      {"media.read",
       "low",
       "List media units and accounts",
       "枚举媒体 unit 与账户",
       "Allows the app to enumerate host image/video generation units (modality-filtered) and media accounts "
       "(redacted, never credentials).",
       "允许应用枚举宿主图像/视频生成 unit（按 modality 过滤）与媒体账户（脱敏，不含密钥）。",
       {}},
      {"image.gen",
       "medium",
       "Image generation",
       "图像生成",
       "Allows the app to generate images via a unit (host-mediated call and persistence, consumes account quota; "
       "artifacts served from the app's own URL).",
       "允许应用按 unit 生成图像（宿主代调用并落盘，消耗账户额度；产物经应用自身 URL 提供）。",
       {}},
      {"video.gen",
       "medium",
       "Video generation",
       "视频生成",
       "Allows the app to generate video via a unit (host-mediated call and persistence, consumes account quota; runs "
       "minutes for long tasks; artifacts served from the app's own URL).",
       "允许应用按 unit 生成视频（宿主代调用并落盘，消耗账户额度；长任务可运行数分钟，产物经应用自身 URL 提供）。",
       {}},
      {"voice.stt",
       "medium",
       "Speech-to-text (STT)",
       "语音识别（STT）",
       "Allows the app to call speech recognition services, transcribing audio into text (consumes account quota).",
       "允许应用调用语音识别服务，将音频转写为文本（消耗账户额度）。",
       {}},
      {"voice.tts",
       "medium",
       "Text-to-speech (TTS)",
       "语音合成（TTS）",
       "Allows the app to call speech synthesis services, converting text into audio (consumes account quota).",
       "允许应用调用语音合成服务，将文本转写为音频（消耗账户额度）。",
       {}},
      {"voice.read",
       "low",
       "List voice accounts",
       "枚举语音账户",
       "Allows the app to enumerate host voice accounts (separate stt/tts lists; metadata like name/provider/model, "
       "never API keys).",
       "允许应用枚举宿主语音账户（stt/tts 分列表，返回名称/供应商/模型等元数据，不含 API 密钥）。",
       {}},
      {"web.search",
       "medium",
       "Web search & fetch",
       "网页搜索与抓取",
       "Allows the app to call the host web-search service (websearch.search/fetch/download; consumes search-provider "
       "quota, fetch/download trigger outbound HTTP requests).",
       "允许应用调用宿主网页搜索服务（websearch.search/fetch/download；消耗搜索供应商额度，fetch/download 触发对外 "
       "HTTP 请求）。",
       {}},
      {"web.fetch",
       "medium",
       "Browser crawl",
       "浏览器爬取",
       "Allows the app to drive host browser-crawl sessions (crawl.start/status/results/handoff; launches a real "
       "browser, visits arbitrary URLs, and may run for minutes).",
       "允许应用驱动宿主浏览器爬取会话（crawl.start/status/results/handoff；拉起真实浏览器、访问任意 URL "
       "并可能运行数分钟）。",
       {}},
      {"workspace.read",
       "low",
       "Read workspace mount list",
       "读取工作区挂载列表",
       "Allows the app to read the host workspace's mounted project list (names, root paths, sub-mounts, permission "
       "modes), read-only.",
       "允许应用读取宿主工作区已挂载的项目列表（名称、根路径、子挂载、权限模式），只读。",
       {}},
      {"llm.invoke",
       "medium",
       "Invoke large language model",
       "调用大模型",
       "Allows the app to call configured large language model services (consumes tokens).",
       "允许应用调用已配置的大模型服务（消耗 Token）。",
       {"llm."}},
      {"fs.read",
       "low",
       "Read file system",
       "读取文件系统",
       "Allows the app to read designated content from the host file system (read-only).",
       "允许应用读取宿主文件系统中的指定内容（只读）。",
       {}},
      {"fs.write",
       "high",
       "Write file system",
       "写入文件系统",
       "Allows the app to create, modify, or delete files on the host file system (high risk).",
       "允许应用在宿主文件系统中创建、修改或删除文件（高风险）。",
       {}},
      {"shell.exec",
       "high",
       "Execute system commands (high risk)",
       "执行系统命令（高风险）",
       "Allows the app to execute host operating-system commands, which may cause data loss or security risks.",
       "允许应用执行宿主操作系统的命令，可能导致数据丢失或安全风险。",
       {"shell."}},
      {"config.read",
       "low",
       "Read host configuration",
       "读取宿主配置",
       "Allows the app to read quillnest host configuration (excluding sensitive credentials).",
       "允许应用读取 quillnest 宿主配置（不含敏感凭据）。",
       {"config."}},
      {"provider.read",
       "low",
       "Read model provider configuration",
       "读取模型服务配置",
       "Allows the app to read configured model provider lists and public parameters (excluding API keys).",
       "允许应用读取已配置的模型服务列表与公共参数（不含 API Key）。",
       {"provider."}},
      {"aggregator.read",
       "low",
       "Read aggregator configuration",
       "读取聚合器配置",
       "Allows the app to read model aggregator and routing configuration (excluding secrets).",
       "允许应用读取模型聚合器与路由配置（不含密钥）。",
       {"aggregator."}},
      {"ssh.invoke",
       "high",
       "Execute SSH remote commands (high risk)",
       "执行 SSH 远程命令（高风险）",
       "Allows the app to execute commands on remote hosts over configured SSH connections, which may cause data loss "
       "or security risks.",
       "允许应用通过已配置的 SSH 连接在远程主机上执行命令，可能导致数据丢失或安全风险。",
       {"sshmanager."}},
      {"app.state",
       "low",
       "Persistent storage (app-private key-value)",
       "持久化存储（应用私有键值）",
       "Allows the app to persist its own account data, preferences, and other app-private key-value data.",
       "允许应用保存自己的账户数据、偏好设置等私有键值数据。",
       {"state."}},
      {"app.data",
       "medium",
       "Private data directory (app-owned files/databases)",
       "私有数据目录（应用自写文件/数据库）",
       "Grants the app an exclusive writable data directory (appdata) for its own files or embedded databases (e.g. "
       "LevelDB). The directory is never served over HTTP.",
       "允许应用获得一个专属可写数据目录（appdata），可在其中自建文件或嵌入式数据库（如 LevelDB）。目录不对外提供 HTTP "
       "访问。",
       {}},
      {"agent.observe",
       "high",
       "Observe agent event stream (high risk)",
       "监听 Agent 消息流（高风险）",
       "Allows the app to receive the host agent's live conversation and execution event stream (step events, received "
       "messages), including full conversation content.",
       "允许应用实时接收宿主 Agent 的对话与执行事件流（step、收到的消息），包含完整对话内容。",
       {}},
      {"app.emit",
       "low",
       "Publish app events",
       "发布应用事件",
       "Allows the app backend to publish events it declared in its appdef, delivering them to subscribers (the app "
       "frontend on-subscriptions and apps listening to app_event).",
       "允许应用后端发布自己在 appdef 中声明的事件，推送给订阅方（应用前端 on 订阅、监听 app_event 的应用）。",
       {}},
      {"registry.read",
       "low",
       "Query callable registry",
       "查询 callable 注册表",
       "Allows the app to query the host's callable registry (callable metadata: callID, service, params, permission, "
       "effect, schema IDs) — read-only, no credential values.",
       "允许应用查询宿主 callable 注册表（调用元数据：callID、服务、参数、权限、效果、schema ID），只读，不含凭据值。",
       {}},
  };
  return *rows;
}

// Command prefixes admit only these ids: under "shell." the two commands,
// under "sshmanager." the calls of the agents' own SSH bundle. Terminals,
// host and credential management stay out of a plug-in's reach.
void RestrictCommandPrefixes(CatalogueTables& t) {
  t.prefixAdmits["shell."] = {"shell.exec", "shell.bash"};
  t.prefixAdmits["sshmanager."] = {"sshmanager.host_list",    "sshmanager.status_get", "sshmanager.status_list",
                                   "sshmanager.session_list", "sshmanager.shell_open", "sshmanager.shell_run",
                                   "sshmanager.download",     "sshmanager.upload"};
}

}  // namespace

void FillCatalogue(CatalogueTables& t) {
  t.EventCatalog["app_lifecycle"] = {
      "app_lifecycle", zs::TypeOf<domain::AppLifecycleEvent>(),
      "fired whenever any app registers, reloads, unloads, or fails; payload is AppLifecycleEvent", ""};
  t.EventCatalog["app_event"] = {"app_event", zs::TypeOf<domain::AppEventMessage>(),
                                 "generic envelope for events cast to bound consumers (Id/Event/Payload/Sender); phase "
                                 "1 delivers the whole class, no per-event filtering",
                                 ""};
  t.EventCatalog["step"] = {"step", zs::TypeOf<domain::StepEvent>(),
                            "agent step lifecycle: content blocks, deltas, tool calls, usage; payload is StepEvent; "
                            "requires the agent.observe capability",
                            "agent.observe"};
  t.EventCatalog["agent_message_received"] = {
      "agent_message_received", zs::TypeOf<domain::AgentMessage>(),
      "messages received by any agent actor; payload is AgentMessage; requires the agent.observe capability",
      "agent.observe"};

  for (const CapRow& r : CapRows()) {
    auto locales = std::make_shared<std::map<std::string, CapabilityLocale>>();
    (*locales)[std::string(kLocaleZh)] = {r.zh_title, r.zh_description};
    (*locales)[std::string(kLocaleEn)] = {r.en_title, r.en_description};
    const std::string id = r.id;
    t.RegisterCapability(
        CapabilityDef{Capability{id, r.zh_title, r.zh_description, r.risk, "capability." + id + ".title",
                                 "capability." + id + ".description", std::move(locales)},
                      r.prefixes});
  }
  RestrictCommandPrefixes(t);

  t.RegisterHostCall({"agent.read_messages", "agent.read", "workspace.agent_read_message", false, nullptr, nullptr, "",
                      "", seconds(0)});
  t.RegisterHostCall({"browser.cookies_export", "browser.cookies.read", "", true, zs::TypeOf<BrowserCookiesExportReq>(),
                      zs::TypeOf<domain::BrowserManagerExportCookiesResp>(), "", "", seconds(0)});
  t.RegisterHostCall({"browser_instances_list", "browser.instances.list", "", true,
                      zs::TypeOf<BrowserInstancesListReq>(), zs::TypeOf<BrowserInstancesListResp>(), "", "",
                      seconds(0)});
  t.RegisterHostCall(
      {"clipboard.write", "clipboard.write", "", true, zs::TypeOf<ClipboardWriteReq>(),
       zs::TypeOf<ClipboardWriteResp>(),
       "served locally by the pluginhost through the DesktopClipboardWriter desktop seam; writes base64 PNG and/or "
       "text to the system clipboard in one snapshot; headless builds fail with an explicit error",
       "", seconds(0)});
  t.RegisterHostCall(
      {"clipboard.read", "clipboard.read", "", true, nullptr, zs::TypeOf<ClipboardReadResp>(),
       "served locally by the pluginhost through the DesktopClipboardReader desktop seam; returns the clipboard's "
       "image (base64 PNG) and text with HasImage/HasText markers; headless builds fail with an explicit error",
       "", seconds(0)});
  t.RegisterHostCall(
      {"db.profile_list", "db.profile.read", "", true, nullptr, nullptr,
       "payload handled locally by pluginhost; response is dbmanager DbProfileListResp (masked DbProfileView items)",
       "", seconds(0)});
  t.RegisterHostCall(
      {"db.profile_dial", "db.dial", "", true, zs::TypeOf<DbProfileDialReq>(), zs::TypeOf<DbProfileDialResp>(),
       "payload handled locally by pluginhost; resolves profile + credential + tunnel + TLS into dial-ready params", "",
       seconds(0)});
  t.RegisterHostCall({"dialog.saveFile", "dialog.saveFile", "", true, zs::TypeOf<DialogSaveFileReq>(),
                      zs::TypeOf<DialogSaveResp>(),
                      "served locally by the pluginhost through the DesktopFileSavePicker desktop seam; returns the "
                      "chosen absolute save path (empty = cancelled); headless builds fail with an explicit error",
                      "", seconds(600)});
  t.RegisterHostCall({"dialog.openFile", "dialog.openFile", "", true, zs::TypeOf<DialogOpenFileReq>(),
                      zs::TypeOf<DialogOpenResp>(),
                      "served locally by the pluginhost through the DesktopFilePicker desktop seam; returns selected "
                      "absolute file paths (empty array = cancelled); headless builds fail with an explicit error",
                      "", seconds(600)});
  t.RegisterHostCall(
      {"dialog.openFolder", "dialog.openFolder", "", true, zs::TypeOf<DialogOpenFolderReq>(),
       zs::TypeOf<DialogOpenResp>(),
       "served locally by the pluginhost through the DesktopFolderPicker desktop seam; returns the selected absolute "
       "folder path (single selection; empty array = cancelled); headless builds fail with an explicit error",
       "", seconds(600)});
  t.RegisterHostCall({"aistats.query", "stats.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"aistats.series", "stats.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"aistats.cost_list", "stats.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"aistats.aggregates", "stats.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"oracle.capability_discover", "discovery.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"oracle.capability_explain", "discovery.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"oracle.search_services", "discovery.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"oracle.get_diagnostic", "discovery.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"oracle.list_diagnostics", "discovery.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"unified_graph.history", "discovery.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"project.wiki_get_card", "wiki.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"project.wiki_get_card_hierarchy", "wiki.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"project.wiki_get_cards_batch", "wiki.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"project.wiki_get_concept_tree", "wiki.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"project.wiki_list_cards", "wiki.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"project.wiki_search_card_content", "wiki.read", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"media.list_units", "media.read", "aimanager.list_units", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"media.accounts.list", "media.read", "media.list_accounts", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"image.generate", "image.gen", "", true, zs::TypeOf<domain::ImageGenerateReq>(),
       zs::TypeOf<domain::AppMediaGenResp>(),
       "Generate an image; Provider+Model both set pins the unit strictly, both empty uses the kind's active account "
       "then aggregator auto-pick. The artifact lands in the app's media/ dir; Path is a same-origin URL.",
       "", seconds(120)});
  t.RegisterHostCall(
      {"video.generate", "video.gen", "", true, zs::TypeOf<domain::VideoGenerateReq>(),
       zs::TypeOf<domain::AppMediaGenResp>(),
       "Generate a video clip; Provider+Model both set pins the unit strictly, both empty uses the kind's active "
       "account then aggregator auto-pick. The artifact lands in the app's media/ dir; Path is a same-origin URL.",
       "", seconds(720)});
  t.RegisterHostCall({"voice.recognize", "voice.stt", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"voice.synthesize", "voice.tts", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"voice.accounts.list", "voice.read", "voice.list_accounts", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"websearch.search", "web.search", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"websearch.fetch", "web.search", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"websearch.download", "web.search", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"crawl.start", "web.fetch", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"crawl.status", "web.fetch", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"crawl.results", "web.fetch", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"crawl.handoff", "web.fetch", "", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"workspace.list_projects", "workspace.read", "workspace.list_project", false, nullptr, nullptr,
                      "", "", seconds(0)});
  t.RegisterHostCall({"llm.complete", "llm.invoke", "aiaggregator.dispatch", false, zs::TypeOf<LLMReq>(),
                      zs::TypeOf<LLMResp>(), "", "LLMChunk", seconds(0)});
  t.RegisterHostCall({"llm.chat", "llm.invoke", "aiaggregator.dispatch", false, zs::TypeOf<LLMReq>(),
                      zs::TypeOf<LLMResp>(), "", "LLMChunk", seconds(0)});
  t.RegisterHostCall({"project.read_file", "fs.read", "filesystem.read", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"project.write_file", "fs.write", "filesystem.write", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall({"config.get", "config.read", "", true, zs::TypeOf<ConfigGetReq>(), nullptr,
                      "payload handled locally by the pluginhost; response is the raw config value (or null)", "",
                      seconds(0)});
  t.RegisterHostCall(
      {"provider.list", "provider.read", "aimanager.provider_list", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"provider.get", "provider.read", "", true, zs::TypeOf<ProviderGetReq>(), zs::TypeOf<domain::Provider>(),
       "served locally by the pluginhost (filters the aimanager provider list by Name); no backing callable", "",
       seconds(0)});
  t.RegisterHostCall(
      {"aggregator.list", "aggregator.read", "aimanager.aggregator_list", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"aggregator.get", "aggregator.read", "aimanager.aggregator_get", false, nullptr, nullptr, "", "", seconds(0)});
  t.RegisterHostCall(
      {"state.get", "app.state", "", true, zs::TypeOf<StateKeyReq>(), zs::TypeOf<StateGetResp>(),
       "per-app key-value storage routed by the pluginhost; the host injects the calling plugin's identity", "",
       seconds(0)});
  t.RegisterHostCall({"state.set", "app.state", "", true, zs::TypeOf<StateSetReq>(), nullptr,
                      "per-app key-value storage routed by the pluginhost; Value is base64-encoded []byte on the wire",
                      "", seconds(0)});
  t.RegisterHostCall(
      {"state.delete", "app.state", "", true, zs::TypeOf<StateKeyReq>(), zs::TypeOf<StateDeleteResp>(),
       "per-app key-value storage routed by the pluginhost; the host injects the calling plugin's identity", "",
       seconds(0)});
  t.RegisterHostCall(
      {"app.emit", "app.emit", "", true, zs::TypeOf<AppEmitReq>(), zs::TypeOf<AppEmitResp>(),
       "publishes an app-declared event; served locally by the pluginhost (injects the calling plugin's identity, "
       "forwards to appmanager.plugin_emit which validates the event against the app manifest)",
       "", seconds(0)});
  t.RegisterHostCall({"registry.query", "registry.read", "", true, zs::TypeOf<RegistryQueryReq>(),
                      zs::TypeOf<RegistryQueryResp>(),
                      "discovers callable metadata across the running actor tree; served locally by the pluginhost "
                      "(filters on Service/Callable, offset cursor pagination; metadata only, no credential values)",
                      "", seconds(0)});

  RegisterLLMRoutes();
}

}  // namespace quillnest::appbinding
