// The configured prompt components and the card-text readers.
#include "pkg/actor/agent/context/prompt_components.h"

#include <charconv>
#include <map>

#include "pkg/actor/agent/context/replies.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::context {

namespace {

namespace wa = wendrel::actor;
namespace zs = zarvo::schema;

constexpr std::string_view kFrontMatterFence = "---";
constexpr std::string_view kPlacementRole = "role";
constexpr std::string_view kPlacementSystem = "system";
// The same word as the placement above but with another use: this one is the middle part of a
// contribution id.
constexpr std::string_view kRoleRole = "role";
constexpr std::string_view kRoleFragment = "fragment";
constexpr std::string_view kKindFragment = "fragment";
constexpr std::string_view kLogRPCError = "resolveWorkspacePrompt: rpc error";
constexpr std::string_view kLogEmptyResponse = "resolveWorkspacePrompt: empty or undecodable card response";
constexpr std::string_view kLogEmptyBody = "resolveWorkspacePrompt: empty card body";

bool KeptInKey(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The front matter between the two fences, when the text has one.
std::optional<std::string_view> FrontMatter(std::string_view raw, std::string_view* body) {
  // On success both results are views into `raw`, which must outlive them; on failure `body` is
  // left untouched. The first later "---" closes the front matter, even inside a value.
  // "---\npriority: 5\n---\nHi" gives "\npriority: 5\n" with the body "\nHi".
  if (!raw.starts_with(kFrontMatterFence)) return std::nullopt;
  const std::size_t close = raw.find(kFrontMatterFence, kFrontMatterFence.size());
  if (close == std::string_view::npos) return std::nullopt;
  if (body) *body = raw.substr(close + kFrontMatterFence.size());
  return raw.substr(kFrontMatterFence.size(), close - kFrontMatterFence.size());
}

}  // namespace

// Runs are not collapsed, so "a, b" becomes "a--b". Different keys can end up equal: "a b" and
// "a/b" both give "a-b".
std::string SanitizePromptKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  while (!key.empty()) {
    const unsigned char c = static_cast<unsigned char>(key.front());
    if (c < 0x80) {
      out.push_back(KeptInKey(c) ? static_cast<char>(c) : '-');
      key.remove_prefix(1);
      continue;
    }
    // Decoding takes a whole multi-byte character at once, so "é" yields one "-" and not two. The
    // step of at least one byte below lets the loop end.
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(key);
    out.push_back('-');
    key.remove_prefix(r.size > 0 ? static_cast<std::size_t>(r.size) : 1);
  }
  return out;
}

std::string PromptComponentID(std::string_view kind, std::string_view key) {
  // A key with a known prefix is returned as it is, without sanitizing and whatever the kind says.
  if (key.starts_with(kPromptFragmentPrefix) || key.starts_with(kPromptProfilePrefix)) return std::string(key);
  const std::string_view prefix = kind == kKindFragment ? kPromptFragmentPrefix : kPromptProfilePrefix;
  return std::string(prefix) + SanitizePromptKey(key);
}

std::string PromptContributionID(std::string_view kind, std::string_view key, std::string_view role) {
  // The raw key at the end keeps ids apart when two keys sanitize to the same card. The fragment
  // key "a b" gives "prompt:fragment:a-b:fragment:a b".
  return PromptComponentID(kind, key) + ":" + std::string(role) + ":" + std::string(key);
}

std::string CardBody(std::string_view raw) {
  std::string_view body = raw;
  // The result can be ignored: `body` starts as the whole text and is replaced only when a front
  // matter is found.
  FrontMatter(raw, &body);
  return std::string(zarvo::base::TrimSpace(body));
}

std::int32_t CardPriority(std::string_view raw) {
  std::optional<std::string_view> fm = FrontMatter(raw, nullptr);
  if (!fm) return 0;
  for (std::string_view line : zarvo::base::Split(*fm, '\n')) {
    line = zarvo::base::TrimSpace(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first line with this key decides. When its value is no number the answer is 0, and later
    // lines are not tried.
    if (zarvo::base::TrimSpace(line.substr(0, colon)) != "priority") continue;
    std::string_view value = zarvo::base::TrimSpace(line.substr(colon + 1));
    // std::from_chars accepts a minus sign but no plus sign, so "+5" would fail without this.
    if (value.starts_with('+')) value.remove_prefix(1);
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be used up and fit 32 bits: "10 high" and "99999999999" both give 0.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return 0;
    return n;
  }
  return 0;
}

std::optional<domain::ComponentPromptContribution> ResolveWorkspacePrompt(const wa::PureContextPtr& ctx,
                                                                          const wa::RefPtr& workspace,
                                                                          std::string_view component_id,
                                                                          const wa::ClockPtr& clock) {
  const wa::LoggerPtr log = ctx->Logger();
  domain::WikiGetCardReq req;
  req.ID = std::string(component_id);
  zarvo::base::Result<zs::Any> reply = CallForReply(ctx, workspace, kCallWorkspaceWikiGetCard, zs::Any(req), clock);
  if (!reply) {
    // The level is checked first so that the field list is not built when debug logging is off.
    // The same holds for the two logs below.
    if (log->Enabled(wa::kLevelDebug)) {
      log->Debug(kLogRPCError, {zs::Any("cardID"), zs::Any(std::string(component_id)), zs::Any("err"),
                                zs::Any(reply.error().Text())});
    }
    return std::nullopt;
  }
  std::optional<domain::WikiGetCardResp> card = DecodeReply<domain::WikiGetCardResp>(*reply);
  if (!card || card->Raw.empty()) {
    if (log->Enabled(wa::kLevelDebug))
      log->Debug(kLogEmptyResponse, {zs::Any("cardID"), zs::Any(std::string(component_id))});
    return std::nullopt;
  }
  std::string body = CardBody(card->Raw);
  if (body.empty()) {
    if (log->Enabled(wa::kLevelDebug))
      log->Debug(kLogEmptyBody, {zs::Any("cardID"), zs::Any(std::string(component_id))});
    return std::nullopt;
  }
  domain::ComponentPromptContribution out;
  out.Text = std::move(body);
  // Placement comes from the id's prefix alone. ID, CardID and Title stay unset here; the caller
  // builds its own contribution and fills them.
  out.Placement = std::string(component_id.starts_with(kPromptProfilePrefix) ? kPlacementRole : kPlacementSystem);
  out.Priority = CardPriority(card->Raw);
  return out;
}

std::vector<domain::ComponentPromptContribution> ConfiguredPromptComponentsFiltered(
    const wa::PureContextPtr& ctx, const domain::AgentKindConfig& config, const std::set<std::string>& excluded,
    bool memory_mode, const wa::ClockPtr& clock) {
  std::vector<domain::ComponentPromptContribution> out;
  // Without a kind or a planner nothing is asked of the workspace, and the list stays empty.
  if (config.Kind.empty() || !ctx->Planner()) return out;
  wa::RefPtr workspace = ctx->LookupService(kServiceWorkspace);
  if (!workspace) return out;
  // Failed reads are kept as well, as an empty optional, so a card that timed out does not cost a
  // second wait. Map nodes stay in place when others are added, so the references `resolve`
  // returns remain valid.
  std::map<std::string, std::optional<domain::ComponentPromptContribution>> memo;
  auto resolve = [&](const std::string& id) -> const std::optional<domain::ComponentPromptContribution>& {
    auto it = memo.find(id);
    if (it == memo.end()) it = memo.emplace(id, ResolveWorkspacePrompt(ctx, workspace, id, clock)).first;
    return it->second;
  };
  const domain::PromptRef& role = config.RolePromptRef;
  if (!role.Key.empty() && !memory_mode) {
    // The reference's own kind picks the card, so a role prompt may also point at a fragment card.
    // Its placement is still "role" and its priority the fixed one, not the card's.
    const std::string id = PromptComponentID(role.Kind, role.Key);
    if (const auto& found = resolve(id)) {
      domain::ComponentPromptContribution p;
      p.ID = PromptContributionID(role.Kind, role.Key, kRoleRole);
      p.CardID = id;
      p.Title = role.Key;
      p.Text = found->Text;
      p.Placement = std::string(kPlacementRole);
      p.Priority = kRolePromptPriority;
      out.push_back(std::move(p));
    }
  }
  for (const domain::PromptRef& ref : config.SystemFragmentRefs) {
    // The kind is fixed to fragment here, and the exclusion compares finished component ids, so
    // `excluded` must hold sanitized ones. A key listed twice is read once but contributes twice.
    const std::string id = PromptComponentID(kKindFragment, ref.Key);
    if (excluded.contains(id)) continue;
    const auto& found = resolve(id);
    if (!found) continue;
    domain::ComponentPromptContribution p;
    p.ID = PromptContributionID(kKindFragment, ref.Key, kRoleFragment);
    p.CardID = id;
    p.Title = ref.Key;
    p.Text = found->Text;
    // Only "leading" and "trailing" are taken over; anything else, an empty placement included,
    // becomes "system".
    p.Placement =
        ref.Placement == "leading" || ref.Placement == "trailing" ? ref.Placement : std::string(kPlacementSystem);
    p.Priority = found->Priority;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quillnest::agent::context
