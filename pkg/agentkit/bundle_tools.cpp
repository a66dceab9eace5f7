// Fixed tool specifications of bundles and kinds. Descriptions are what the
// model reads to decide when and how to call a tool; the input schemas are
// JSON Schema objects written out once here.
#include "pkg/agentkit/bundle_tools.h"

#include <algorithm>
#include <optional>
#include <set>

#include "pkg/agentkit/card_assets.h"

namespace quillnest::agentkit {
namespace {

constexpr std::string_view kDebugBundleID = "builtin:bundle:debug";

domain::ToolSpec Spec(std::string_view name, std::string_view description, std::string_view schema,
                      std::string_view effect, std::string_view callable, std::string_view service) {
  domain::ToolSpec s;
  s.Name = name;
  s.Description = description;
  s.InputSchema = schema;
  s.EffectKind = effect;
  s.CallableID = callable;
  s.ServiceName = service;
  return s;
}

// The listed bundles' cards, in list order (ids without a card skipped), or
// nothing when the cards fail to load.
std::optional<std::vector<CardAsset>> BundleCards(std::span<const std::string> bundle_ids) {
  const auto& all = CardAssets();
  if (!all) return std::nullopt;
  std::vector<CardAsset> out;
  for (const std::string& id : bundle_ids) {
    auto it = std::find_if(all->begin(), all->end(), [&](const CardAsset& c) { return c.Title == id; });
    if (it != all->end()) out.push_back(*it);
  }
  return out;
}

// Fork tools ------------------------------------------------------------------

constexpr std::string_view kForkReviewSchema =
    R"json({"type":"object","properties":{"ReviewText":{"type":"string","description":"The text to review. Defaults to the active session goal if empty."},"PlanEvidence":{"type":"array","items":{"type":"string"},"description":"Optional plan card IDs to load as evidence."}}})json";

constexpr std::string_view kForkSchema =
    R"json({"type":"object","properties":{"Description":{"type":"string","description":"Short 3-5 word task summary"},"Prompt":{"type":"string","description":"Detailed instructions for the sub-agent"},"Model":{"type":"string","description":"Optional model override"},"MaxIterations":{"type":"number","description":"Max LLM dispatch iterations (default 5)"}},"required":["Description","Prompt"]})json";

domain::ToolSpec ForkToolSpec(const ForkDecl& fork) {
  return Spec(fork.ToolName, fork.Description, fork.ToolName == "fork_review" ? kForkReviewSchema : kForkSchema, "none",
              kForkCallableID, "workspace");
}

// Media tools -----------------------------------------------------------------

domain::ToolSpec GenerateImageTool() {
  return Spec(
      "generate_image",
      "Create an image from a text prompt with a configured image-generation model. The image is saved under "
      "\"assets/generated/\" in the project and its path is returned; the chat timeline previews it by itself, so do "
      "not open it with the thumbnail or browser tools. Pass an input image to edit it, or reference images to keep a "
      "style or subject consistent.",
      R"json({"type":"object","properties":{"Prompt":{"type":"string","description":"What the image should show: subject, composition, style, colours, and any text in it"},"Provider":{"type":"string","description":"Optional provider override"},"Model":{"type":"string","description":"Optional model override"},"Quality":{"type":"string","enum":["fast","balanced","quality"],"description":"Quality preset (default fast)"},"Size":{"type":"string","enum":["1K","2K","4K"],"description":"Output resolution (default 1K)"},"AspectRatio":{"type":"string","description":"Aspect ratio e.g. 1:1, 16:9, 9:16, 3:2, 4:3"},"InputImage":{"type":"string","description":"Image to edit: a file path, web address or base64 data"},"ReferenceImages":{"type":"array","items":{"type":"string"},"description":"Reference images: file paths, web addresses or base64 data"}},"required":["Prompt"]})json",
      "reversible", "image_generate", "agent");
}

domain::ToolSpec RecognizeImageTool() {
  return Spec(
      "recognize_image",
      "Send an image to a vision-capable model and return its text answer. This is how a text-only model sees "
      "images, and how any model inspects an image it cannot load itself. The image may be a file path, a web "
      "address, base64 data, or a conversation image reference \"msg:<id>:<n>\" taken from an \"[image ref: "
      "msg:<id>:<n>]\" handle; pass the reference back unchanged to look at the same image again. Ask a specific "
      "question rather than relying on the default full description. A provider and model may be pinned, or an "
      "aggregator pool named; by default the system aggregator's first healthy vision unit answers.",
      R"json({"type":"object","properties":{"Image":{"type":"string","description":"File path, web address, base64 data or msg:<id>:<n> image reference"},"Prompt":{"type":"string","description":"Question about the image (default: a full detailed description)"},"Provider":{"type":"string","description":"Optional provider to pin"},"Model":{"type":"string","description":"Optional model to pin"},"Aggregator":{"type":"string","description":"Aggregator pool id (default system)"}},"required":["Image"]})json",
      "none", "image_recognize", "agent");
}

domain::ToolSpec GenerateVideoTool() {
  return Spec(
      "generate_video",
      "Create a short clip from a text prompt with the active video media account. The clip is saved under "
      "\"assets/generated/\" and its path is returned; the chat timeline previews it by itself. With the provider "
      "that accepts several references, refer to them in the prompt as \"[Image 1]\", \"[Video 1]\" or \"[Audio 1]\" "
      "in the order given.",
      R"json({"type":"object","properties":{"Prompt":{"type":"string","description":"The scene, motion, camera and style of the clip"},"Model":{"type":"string","description":"Optional model override"},"Duration":{"type":"string","description":"Target clip length, for example 5s"},"AspectRatio":{"type":"string","description":"Aspect ratio, for example 16:9 or 9:16"},"ReferenceImages":{"type":"array","items":{"type":"string"},"description":"Reference images: file paths or web addresses"},"ReferenceVideos":{"type":"array","items":{"type":"string"},"description":"Reference videos: file paths or web addresses"},"ReferenceAudios":{"type":"array","items":{"type":"string"},"description":"Reference audio: file paths or web addresses"}},"required":["Prompt"]})json",
      "reversible", "video_generate", "agent");
}

std::optional<domain::ToolSpec> MediaToolFor(std::string_view bundle_id) {
  if (bundle_id == "builtin:bundle:image-gen") return GenerateImageTool();
  if (bundle_id == "builtin:bundle:image-recognition") return RecognizeImageTool();
  if (bundle_id == "builtin:bundle:video-gen") return GenerateVideoTool();
  return std::nullopt;
}

// Debug tools -----------------------------------------------------------------

std::vector<domain::ToolSpec> DebugToolSpecs() {
  return {
      Spec(
          "get_problems",
          "Fetch the diagnostics the system recorded: errors, warnings and information from turns, tool failures, "
          "compaction, the file system and other actors. Analyse them before you fix anything.",
          R"json({"type":"object","properties":{"Severity":{"type":"string","enum":["error","warning","info"],"description":"Only problems of this severity"},"Source":{"type":"string","description":"Only problems from this source, e.g. dispatch, execute, audit, compaction, filesystem"},"AgentId":{"type":"string","description":"Only problems of this agent"},"TurnId":{"type":"string","description":"Only problems of this turn"},"Since":{"type":"string","description":"ISO 8601 time; only newer problems"},"Limit":{"type":"number","description":"Maximum number of problems (default 50)"}}})json",
          "none", "oracle.list_diagnostics", "oracle"),
      Spec(
          "get_system_logs",
          "Read the program's own backend log, or with Source \"console\" the stored log of the user interface, "
          "filtered by level, caller, message and time. At most 200 entries per answer; the answer says how to fetch "
          "the next older page.",
          R"json({"type":"object","properties":{"Source":{"type":"string","enum":["backend","console"],"description":"backend (default) or console"},"Level":{"type":"string","description":"Only entries of this level"},"Caller":{"type":"string","description":"Substring of the caller"},"Message":{"type":"string","description":"Substring of the message"},"Before":{"type":"string","description":"RFC 3339 time with nanoseconds; only strictly older entries"},"Limit":{"type":"number","description":"Maximum number of entries (default 200)"},"Tail":{"type":"number","description":"The last N stored entries; Limit is then ignored for the first fetch"}}})json",
          "none", "workspace.logs_query", "workspace"),
      Spec(
          "search_services", "List the service names that actors expose, to find who serves a call.",
          R"json({"type":"object","properties":{"Query":{"type":"string","description":"Substring of service names"},"Limit":{"type":"number","description":"Maximum number of services (default 50)"}}})json",
          "none", "oracle.search_services", "oracle"),
      Spec(
          "list_callables", "List every callable with its parameters and description.",
          R"json({"type":"object","properties":{"Query":{"type":"string","description":"Substring of names or descriptions"},"Limit":{"type":"number","description":"Maximum number of callables (default 200)"}}})json",
          "none", "list_callables", "agent"),
      Spec(
          "invoke_callable",
          "Call any callable by service and full call id with a JSON payload. For exploration and diagnosis only.",
          R"json({"type":"object","properties":{"Service":{"type":"string","description":"The service name"},"CallID":{"type":"string","description":"The full call id"},"Payload":{"type":"object","description":"The request, keyed by the target's request fields"}},"required":["Service","CallID"]})json",
          "reversible", "invoke_callable", "agent"),
      Spec(
          "frontend_debug",
          "Run a script in the desktop window's page, or return its address, title, user agent and viewport. Not "
          "available without the desktop window.",
          R"json({"type":"object","properties":{"Operation":{"type":"string","enum":["eval","info"],"description":"eval runs Script; info describes the page"},"Script":{"type":"string","description":"JavaScript to evaluate when Operation is eval"}}})json",
          "reversible", "frontend_debug", "agent"),
      Spec(
          "inspect_actor",
          "Report an actor's lifecycle state, business state, queue levels against capacity and the count of "
          "invocations still waiting, all as non-blocking snapshots.",
          R"json({"type":"object","properties":{"ActorPath":{"type":"string","description":"A canonical actor id, a service name or an actor type"}},"required":["ActorPath"]})json",
          "none", "inspect_actor", "agent"),
      Spec(
          "capture_profile",
          "Capture a profile of the running process as readable text: a sorted summary, a difference of two "
          "captures, or full stacks.",
          R"json({"type":"object","properties":{"Profile":{"type":"string","enum":["cpu","heap","goroutine","mutex","block","threadcreate"],"description":"cpu: CPU samples; heap: heap allocations; goroutine: stacks of all tasks; mutex: lock contention; block: blocking; threadcreate: thread creation"},"Seconds":{"type":"number","description":"CPU capture length (default 30, at most 120); interval of a difference capture (default 10, at most 60)"},"Debug":{"type":"number","description":"1: aggregated summary (default); 2: full stacks"},"Diff":{"type":"boolean","description":"Two captures Seconds apart, only changed entries; not for cpu"},"TopN":{"type":"number","description":"Entries to show (default 20, at most 500)"}},"required":["Profile"]})json",
          "none", "capture_profile", "agent"),
  };
}

}  // namespace

std::vector<std::string> CallableIDsForBundles(std::span<const std::string> bundle_ids) {
  std::vector<std::string> out;
  auto cards = BundleCards(bundle_ids);
  if (!cards) return out;
  std::set<std::string, std::less<>> seen;
  for (const CardAsset& c : *cards) {
    for (const std::string& tool : c.Tools) {
      if (seen.insert(tool).second) out.push_back(tool);
    }
  }
  return out;
}

bool IsInternalForkTool(std::string_view tool_name) { return tool_name == "fork_dream"; }

std::vector<domain::ToolSpec> ForkToolSpecsFromBundles(std::span<const std::string> bundle_ids) {
  std::vector<domain::ToolSpec> out;
  auto cards = BundleCards(bundle_ids);
  if (!cards) return out;
  for (const CardAsset& c : *cards) {
    if (c.Fork && !IsInternalForkTool(c.Fork->ToolName)) out.push_back(ForkToolSpec(*c.Fork));
  }
  return out;
}

std::map<std::string, std::string> ForkKindMapFromBundles(std::span<const std::string> bundle_ids) {
  std::map<std::string, std::string> out;
  auto cards = BundleCards(bundle_ids);
  if (!cards) return out;
  for (const CardAsset& c : *cards) {
    if (c.Fork) out[c.Fork->ToolName] = c.Fork->ChildKind;
  }
  return out;
}

std::vector<domain::ToolSpec> MediaToolSpecsFromBundles(std::span<const std::string> bundle_ids) {
  std::vector<domain::ToolSpec> out;
  if (!CardAssets()) return out;
  for (const std::string& id : bundle_ids) {
    if (auto spec = MediaToolFor(id)) out.push_back(std::move(*spec));
  }
  return out;
}

std::vector<domain::ToolSpec> DebugToolSpecsFromBundles(std::span<const std::string> bundle_ids) {
  if (std::find(bundle_ids.begin(), bundle_ids.end(), kDebugBundleID) == bundle_ids.end()) return {};
  if (!CardAssets()) return {};
  return DebugToolSpecs();
}

domain::ToolSpec SkillUseTool() {
  return Spec(
      "agent_skill_use",
      "Use a mounted skill by its id. The skill's body comes back as the tool result and so enters the conversation; "
      "using a skill again succeeds with a warning. The skill's component must be mounted separately for its "
      "description and tools.",
      R"json({"type":"object","properties":{"SkillId":{"type":"string","description":"Skill id from the available skills list"},"Args":{"type":"string","description":"Optional arguments for parameterized skills"},"Context":{"type":"string","enum":["inline","fork"],"description":"Override execution context; default is the skill's own context frontmatter or inline"}},"required":["SkillId"]})json",
      "none", "skill_use", "agent");
}

domain::ToolSpec OpenGlobalBrowserTool() {
  return Spec(
      "open_global_browser",
      "Open a web address, a file address or a project-relative path in the desktop's shared global browser tab in "
      "the right-hand panel, for the user to look at. Only the desktop client shows it; without a window the open "
      "event is still recorded.",
      R"json({"type":"object","properties":{"Url":{"type":"string","description":"A web or file address, or a path relative to the project root"}}})json",
      "none", "open_global_browser", "agent");
}

domain::ToolSpec ShowPageThumbnailTool() {
  return Spec(
      "show_page_thumbnail",
      "Show a thumbnail card of a page or file in the conversation timeline; the page opens in the global browser "
      "tab when the user clicks it.",
      R"json({"type":"object","properties":{"Url":{"type":"string","description":"A web or file address, or a path relative to the project root"},"Title":{"type":"string","description":"Optional display title for the thumbnail card."}},"required":["Url"]})json",
      "none", "show_page_thumbnail", "agent");
}

std::vector<domain::ToolSpec> AutonomousToolsForKind(const domain::AgentKindConfig& config) {
  if (config.Kind == "dreamer") return {};
  if (config.Kind == "coder") return {OpenGlobalBrowserTool(), ShowPageThumbnailTool(), SkillUseTool()};
  return {SkillUseTool()};
}

}  // namespace quillnest::agentkit
