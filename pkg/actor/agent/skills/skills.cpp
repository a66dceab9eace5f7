// Skill ids and titles, skill cards and their front matter, the wiki reads
// and the skill manifest with its prompt summary.
#include "pkg/actor/agent/skills/skills.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <utility>

#include "pkg/actor/agent/cards/remote_read.h"
#include "pkg/agentkit/card_assets.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::skills {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kFence = "---";
constexpr std::string_view kSpace = " \t\r\n\v\f";

template <class... Args>
zb::Error Err(std::string_view format, Args&&... args) {
  return zb::Error(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

std::string_view Trim(std::string_view s, std::string_view chars = kSpace) {
  const std::size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The text between the opening fence and the next one; none when the text
// does not begin with a fence or has no second one.
std::optional<std::string_view> FrontMatter(std::string_view text) {
  if (!text.starts_with(kFence)) return std::nullopt;
  const std::size_t end = text.find(kFence, kFence.size());
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(kFence.size(), end - kFence.size());
}

std::string StripFrontMatter(std::string_view text) {
  if (text.starts_with(kFence)) {
    const std::size_t end = text.find(kFence, kFence.size());
    if (end != std::string_view::npos) return std::string(Trim(text.substr(end + kFence.size())));
  }
  return std::string(Trim(text));
}

// The trimmed value of the first front-matter line whose key is `key`.
std::optional<std::pair<std::size_t, std::string_view>> FindKey(const std::vector<std::string_view>& lines,
                                                                std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i]);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (Trim(line.substr(0, colon)) == key) return std::make_pair(i, Trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string Q(std::string_view s) { return zb::Quote(s); }

const std::string* TextOf(const std::map<std::string, zs::Any>& data, const std::string& key) {
  auto it = data.find(key);
  return it == data.end() ? nullptr : it->second.Get<std::string>();
}

std::vector<std::string> TextsOf(const std::map<std::string, zs::Any>& data, const std::string& key) {
  std::vector<std::string> out;
  auto it = data.find(key);
  if (it == data.end()) return out;
  if (const auto* list = it->second.Get<std::vector<zs::Any>>()) {
    for (const zs::Any& v : *list) {
      if (const auto* s = v.Get<std::string>()) out.push_back(*s);
    }
  } else if (const auto* texts = it->second.Get<std::vector<std::string>>()) {
    out = *texts;
  }
  return out;
}

}  // namespace

std::optional<std::string> ExtSkillNameFromID(std::string_view card_id) {
  if (!card_id.starts_with(kExtSkillPrefix)) return std::nullopt;
  const std::string_view rest = card_id.substr(kExtSkillPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(colon + 1));
}

std::string SkillMountTitle(std::string_view card_id) {
  if (std::optional<std::string> name = ExtSkillNameFromID(card_id)) return *name;
  if (card_id.starts_with(kSkillPrefix)) return std::string(card_id.substr(kSkillPrefix.size()));
  return std::string(card_id);
}

std::string SkillCardID(std::string_view skill_id) {
  if (skill_id.starts_with(kExtSkillPrefix)) return std::string(skill_id);
  return std::string(kSkillPrefix) + std::string(skill_id);
}

bool IsSkillCardID(std::string_view card_id) {
  return card_id.starts_with(kSkillPrefix) || card_id.starts_with(kExtSkillPrefix);
}

SkillCard ParseSkillCard(std::string_view skill_id, std::string_view raw) {
  SkillCard card;
  card.Id = std::string(skill_id);
  card.Name = std::string(skill_id);
  // Twice: a skill file embedded in a card keeps neither front matter.
  card.Body = StripFrontMatter(StripFrontMatter(raw));
  const std::optional<std::string_view> front = FrontMatter(raw);
  if (!front) return card;
  for (std::string_view line : SplitLines(*front)) {
    line = Trim(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    const std::string value(Trim(Trim(line.substr(colon + 1)), "[]\\\""));
    if (key == "name") {
      card.Name = value;
    } else if (key == "description") {
      card.Description = value;
    } else if (key == "projectID" || key == "projectId") {
      card.ProjectID = value;
    } else if (key == "tags" || key == "tools") {
      std::vector<std::string> items;
      for (const std::string& item : SplitComma(value)) items.emplace_back(Trim(item));
      (key == "tags" ? card.Tags : card.Tools) = std::move(items);
    }
  }
  return card;
}

std::string ParseFrontmatterString(std::string_view text, std::string_view key) {
  const std::optional<std::string_view> front = FrontMatter(text);
  if (!front) return {};
  const auto found = FindKey(SplitLines(*front), key);
  if (!found) return {};
  return std::string(Trim(found->second, "\"[]"));
}

std::vector<std::string> ParseFrontmatterList(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  const std::optional<std::string_view> front = FrontMatter(text);
  if (!front) return out;
  const std::vector<std::string_view> lines = SplitLines(*front);
  const auto found = FindKey(lines, key);
  if (!found) return out;
  const std::string_view value = found->second;
  if (!value.empty()) {
    const std::string_view inner = Trim(value, "[]");
    if (inner == value) return out;
    for (const std::string& item : SplitComma(inner)) {
      const std::string_view cleaned = Trim(Trim(item, "\""));
      if (!cleaned.empty()) out.emplace_back(cleaned);
    }
    return out;
  }
  for (std::size_t i = found->first + 1; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i]);
    if (!line.starts_with("- ")) break;
    const std::string_view item = Trim(Trim(line.substr(2)), "\"");
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

const std::set<std::string>& BuiltinSkillNames() {
  // Computed once; a function-local static is initialised once even when
  // first used from several threads.
  static const std::set<std::string>* const names = [] {
    auto* out = new std::set<std::string>();
    if (zb::Result<std::vector<agentkit::SkillAsset>> assets = agentkit::LoadSkillAssets()) {
      for (const agentkit::SkillAsset& a : *assets) out->insert(a.Title);
    }
    return out;
  }();
  return *names;
}

std::string SubstituteArgs(std::string body, std::string_view args) {
  if (args.empty()) return body;
  auto replace_all = [&](std::string_view from) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      const std::size_t at = body.find(from, start);
      if (at == std::string::npos) break;
      out.append(body, start, at - start);
      out.append(args);
      start = at + from.size();
    }
    out.append(body, start, std::string::npos);
    body = std::move(out);
  };
  replace_all("${args}");
  replace_all("$args");
  return body;
}

Wikis ServiceWikis(const wa::PureContextPtr& ctx, wa::ClockPtr clock) {
  Wikis w;
  w.has_planner = ctx && ctx->Planner() != nullptr;
  w.get_card = [ctx, clock](std::string_view service, std::string_view card_id) -> std::optional<WikiCard> {
    domain::WikiGetCardReq req;
    req.ID = std::string(card_id);
    std::optional<domain::WikiGetCardResp> resp = cards::ReadFromService<domain::WikiGetCardResp>(
        ctx, service, std::string(service) + std::string(kWikiGetCard), zs::Any(std::move(req)), clock);
    if (!resp || resp->Raw.empty()) return std::nullopt;
    return WikiCard{std::move(resp->ID), std::move(resp->Raw)};
  };
  w.list_cards = [ctx, clock](std::string_view service) -> std::optional<std::vector<domain::DadaVaveListItem>> {
    domain::WikiListCardsReq req;
    req.Limit = -1;
    req.Flat = true;
    std::optional<domain::WikiListCardsResp> resp = cards::ReadFromService<domain::WikiListCardsResp>(
        ctx, service, std::string(service) + std::string(kWikiListCards), zs::Any(std::move(req)), clock);
    if (!resp) return std::nullopt;
    return std::move(resp->Cards);
  };
  return w;
}

zb::Result<WikiCard> GetCardFromStore(const Wikis& wikis, std::string_view card_id) {
  std::string_view name = card_id;
  if (name.starts_with(kSkillPrefix)) name.remove_prefix(kSkillPrefix.size());
  const bool builtin = BuiltinSkillNames().contains(std::string(name));
  const std::string_view order[2] = {builtin ? kWorkspaceService : kProjectService,
                                     builtin ? kProjectService : kWorkspaceService};
  if (wikis.get_card) {
    for (std::string_view service : order) {
      if (std::optional<WikiCard> card = wikis.get_card(service, card_id)) return *card;
    }
  }
  return zb::Fail(Err(kErrCardNotFound, Q(card_id)));
}

zb::Result<SkillCard> GetProjectSkillCard(const Wikis& wikis, std::string_view skill_id) {
  zb::Result<WikiCard> card = GetCardFromStore(wikis, SkillCardID(skill_id));
  if (!card) return zb::Fail(card.error());
  if (card->raw.empty()) return zb::Fail(Err(kErrSkillNotFound, Q(skill_id)));
  return ParseSkillCard(skill_id, card->raw);
}

zb::Result<std::vector<domain::SkillManifest>> FetchFilteredSkillManifest(const Wikis& wikis) {
  if (!wikis.has_planner) return zb::Fail(zb::Error(std::string(kErrPlannerUnavailable)));
  struct Kept {
    domain::SkillManifest entry;
    int cls = 0;
  };
  std::map<std::string, Kept> by_name;
  for (std::string_view service : {kWorkspaceService, kProjectService}) {
    if (!wikis.list_cards) break;
    std::optional<std::vector<domain::DadaVaveListItem>> items = wikis.list_cards(service);
    if (!items) continue;
    for (const domain::DadaVaveListItem& item : *items) {
      std::string name;
      Kept k;
      if (item.ID.starts_with(kExtSkillPrefix)) {
        std::optional<std::string> ext = ExtSkillNameFromID(item.ID);
        if (!ext) continue;
        name = std::move(*ext);
        k.entry.ID = item.ID;
        k.cls = 1;
      } else if (item.ID.starts_with(kSkillPrefix)) {
        name = item.ID.substr(kSkillPrefix.size());
        k.entry.ID = name;
        if (service == kWorkspaceService) {
          k.cls = 2;
        } else {
          std::string source = item.Source;
          if (source.empty()) {
            if (const std::string* s = TextOf(item.Data, "source")) source = *s;
          }
          if (source == "user" || source == "project") {
            k.cls = 3;
          } else if (source == "builtin") {
            k.cls = 2;
          } else {
            k.cls = BuiltinSkillNames().contains(name) ? 2 : 3;
          }
        }
      } else {
        continue;
      }
      k.entry.Name = name;
      const std::string* description = TextOf(item.Data, "description");
      k.entry.Description =
          description && !description->empty() ? *description : ParseFrontmatterString(item.Raw, "description");
      k.entry.Params = ParseFrontmatterList(item.Raw, "arguments");
      if (k.entry.Params.empty()) k.entry.Params = TextsOf(item.Data, "arguments");
      auto it = by_name.find(name);
      if (it != by_name.end() && it->second.cls >= k.cls) continue;
      by_name[name] = std::move(k);
    }
  }
  std::vector<domain::SkillManifest> out;
  out.reserve(by_name.size());
  for (auto& [name, k] : by_name) out.push_back(std::move(k.entry));
  std::sort(out.begin(), out.end(),
            [](const domain::SkillManifest& a, const domain::SkillManifest& b) { return a.ID < b.ID; });
  return out;
}

std::string SkillManifestSummary(const std::vector<domain::SkillManifest>& manifest) {
  if (manifest.empty()) return {};
  std::string out(kManifestLead);
  out += "\n";
  std::vector<std::string> ids;
  ids.reserve(manifest.size());
  for (const domain::SkillManifest& e : manifest) ids.push_back(e.ID);
  out += "Skills: " + fmt::format("{}", fmt::join(ids, ", ")) + "\n\n";
  out += "Skill details:\n";
  for (const domain::SkillManifest& e : manifest) {
    std::string line = "- " + e.ID;
    if (!e.Description.empty()) line += " \u2014 " + e.Description;
    if (!e.Params.empty()) line += fmt::format(" (params: {})", fmt::join(e.Params, ", "));
    line += "\n";
    if (out.size() + line.size() > kManifestDetailLimit) {
      out += "- ...\n";
      break;
    }
    out += line;
  }
  return std::string(Trim(out));
}

bool SkillState::MarkUsed(const std::string& skill_id) {
  std::lock_guard lock(mu_);
  return !used_.insert(skill_id).second;
}

bool SkillState::Used(const std::string& skill_id) const {
  std::lock_guard lock(mu_);
  return used_.contains(skill_id);
}

void SkillState::SetPendingStep(std::string step_id) {
  std::lock_guard lock(mu_);
  pending_step_ = std::move(step_id);
}

std::string SkillState::TakePendingStep() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_step_, std::string());
}

}  // namespace quillnest::agent::skills
