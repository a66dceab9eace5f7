// The project card reader: one batch call per read, and the raw card text
// parsed into a compiler card.
#include "pkg/actor/agent/cards/project_cards.h"

#include <yaml-cpp/yaml.h>

#include "pkg/actor/agent/cards/remote_read.h"
#include "pkg/domain/gen/project_wiki_part5.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::cards {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

constexpr std::string_view kFence = "---";
constexpr std::string_view kQuotes = "'\"";

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const std::size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// The index of the first trimmed line that begins with `key` + ":", and
// the rest of that line after the prefix; none when no line does.
std::optional<std::pair<std::size_t, std::string_view>> KeyLine(const std::vector<std::string_view>& lines,
                                                                std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = zb::TrimSpace(lines[i]);
    if (line.starts_with(prefix)) return std::make_pair(i, line.substr(prefix.size()));
  }
  return std::nullopt;
}

// A YAML flow list of scalars, or none when the text is not one.
std::optional<std::vector<std::string>> YamlStringList(std::string_view text) {
  try {
    const YAML::Node node = YAML::Load(std::string(text));
    if (!node.IsSequence()) return std::nullopt;
    std::vector<std::string> out;
    for (const YAML::Node& item : node) {
      if (!item.IsScalar()) return std::nullopt;
      out.push_back(item.as<std::string>());
    }
    return out;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

domain::CardPromptContribution BodyPrompt(std::string_view id, std::string section, std::string text) {
  domain::CardPromptContribution p;
  p.ID = std::string(id) + ":body";
  p.Section = std::move(section);
  p.Text = std::move(text);
  return p;
}

bool Blank(std::string_view text) { return zb::TrimSpace(text).empty(); }

}  // namespace

std::optional<domain::DadaVave> ProjectCardReader::GetProjectCard(std::string_view id) const {
  if (!one_) return std::nullopt;
  return one_(id);
}

std::optional<std::map<std::string, domain::DadaVave>> ProjectCardReader::GetProjectCards(
    const std::vector<std::string>& ids) const {
  if (!many_) return std::nullopt;
  return many_(ids);
}

std::shared_ptr<const ProjectCardReader> NewProjectCardReader(const wa::PureContextPtr& ctx, wa::ClockPtr clock) {
  if (!ctx) return nullptr;
  wa::PlannerPtr planner = ctx->Planner();
  wa::RefPtr project = ctx->LookupService(kProjectService);
  if (!planner || !project) return nullptr;
  // The raw texts by id of the cards the project found.
  auto batch = [ctx, planner, project,
                clock](const std::vector<std::string>& ids) -> std::optional<std::map<std::string, std::string>> {
    domain::WikiGetCardsBatchReq req;
    req.Ids = ids;
    std::optional<domain::WikiGetCardsBatchResp> resp = CallAndDecode<domain::WikiGetCardsBatchResp>(
        ctx, planner, project, kCallWikiGetCardsBatch, zs::Any(std::move(req)), clock);
    if (!resp) return std::nullopt;
    std::map<std::string, std::string> raw;
    for (domain::WikiCardRaw& card : resp->Cards) {
      if (card.Found) raw[card.ID] = std::move(card.Raw);
    }
    return raw;
  };
  auto one = [batch](std::string_view id) -> std::optional<domain::DadaVave> {
    std::optional<std::map<std::string, std::string>> raw = batch({std::string(id)});
    if (!raw) return std::nullopt;
    auto it = raw->find(std::string(id));
    if (it == raw->end() || Blank(it->second)) return std::nullopt;
    return ProjectCardFromRaw(id, it->second);
  };
  auto many = [batch](const std::vector<std::string>& ids) -> std::optional<std::map<std::string, domain::DadaVave>> {
    std::optional<std::map<std::string, std::string>> raw = batch(ids);
    if (!raw) return std::nullopt;
    std::map<std::string, domain::DadaVave> out;
    for (const auto& [id, text] : *raw) {
      if (!Blank(text)) out.emplace(id, ProjectCardFromRaw(id, text));
    }
    return out;
  };
  return std::make_shared<const ProjectCardReader>(std::move(one), std::move(many));
}

std::shared_ptr<agentkit::cardcompiler::CardStore> ProjectCardStore(const wa::PureContextPtr& ctx, wa::ClockPtr clock) {
  std::shared_ptr<const ProjectCardReader> reader = NewProjectCardReader(ctx, std::move(clock));
  if (!reader) return nullptr;
  return agentkit::cardcompiler::NewProjectCardStoreAdapter(std::move(reader));
}

domain::DadaVave ProjectCardFromRaw(std::string_view id, std::string_view raw) {
  domain::DadaVave card;
  card.ID = std::string(id);
  std::string body(raw);
  std::optional<domain::CardPromptContribution> prompt;

  // The closing fence is the next "---" anywhere, not only at a line start.
  const std::size_t close = raw.starts_with(kFence) ? raw.find(kFence, kFence.size()) : std::string_view::npos;
  if (close != std::string_view::npos) {
    const std::string_view front = raw.substr(kFence.size(), close - kFence.size());
    body = std::string(zb::TrimSpace(raw.substr(close + kFence.size())));
    card.Type = FrontmatterDataValue(front, "type");
    if (card.Type.empty()) card.Type = FrontmatterDataValue(front, "componentKind");
    card.Source = FrontmatterDataValue(front, "source");
    for (std::string& name : FrontmatterDataStrings(front, "tools")) {
      domain::CardToolContribution t;
      t.ID = name;
      t.CallableID = std::move(name);
      card.ToolContributions.push_back(std::move(t));
    }
    if (std::string section = FrontmatterDataValue(front, "section"); !section.empty()) {
      prompt = BodyPrompt(id, std::move(section), body);
    }
  }

  if (card.Type.empty()) {
    if (id.starts_with("skill:") || id.starts_with("ext-skill:")) {
      card.Type = "skill";
    } else if (id.starts_with("prompt:")) {
      card.Type = "prompt";
    } else {
      card.Type = "component";
    }
  }
  // A skill's body carries the skill file's own front matter; the card body
  // is what follows it.
  if (card.Type == "skill") {
    const std::string_view b = body;
    const std::size_t inner = b.starts_with(kFence) ? b.find(kFence, kFence.size()) : std::string_view::npos;
    body = std::string(zb::TrimSpace(inner != std::string_view::npos ? b.substr(inner + kFence.size()) : b));
  }
  card.Body = body;

  if (!body.empty() && !prompt) {
    std::string section = "policy";
    if (card.Type == "prompt" && FrontmatterDataValue(raw, "tags").find("profile") != std::string::npos) {
      section = "role";
    }
    prompt = BodyPrompt(id, std::move(section), body);
  }
  if (prompt) card.PromptContributions.push_back(std::move(*prompt));
  return card;
}

std::string FrontmatterDataValue(std::string_view text, std::string_view key) {
  const std::optional<std::pair<std::size_t, std::string_view>> found = KeyLine(Lines(text), key);
  if (!found) return {};
  return std::string(TrimChars(zb::TrimSpace(found->second), kQuotes));
}

std::vector<std::string> FrontmatterDataStrings(std::string_view text, std::string_view key) {
  const std::vector<std::string_view> lines = Lines(text);
  const std::optional<std::pair<std::size_t, std::string_view>> found = KeyLine(lines, key);
  if (!found) return {};
  const std::string_view rest = zb::TrimSpace(found->second);
  if (!rest.empty()) {
    if (std::optional<std::vector<std::string>> list = YamlStringList(rest)) return NonEmptyStrings(*list);
    std::vector<std::string> pieces;
    const std::string_view inside = TrimChars(rest, "[]");
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inside.find(',', start);
      pieces.emplace_back(
          inside.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return NonEmptyStrings(pieces);
  }
  std::vector<std::string> items;
  for (std::size_t i = found->first + 1; i < lines.size(); ++i) {
    const std::string_view line = zb::TrimSpace(lines[i]);
    if (line.empty()) continue;
    if (!line.starts_with("-")) break;
    items.emplace_back(TrimChars(zb::TrimSpace(line.substr(1)), kQuotes));
  }
  return NonEmptyStrings(items);
}

std::vector<std::string> NonEmptyStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const std::string_view kept = zb::TrimSpace(TrimChars(item, kQuotes));
    if (!kept.empty()) out.emplace_back(kept);
  }
  return out;
}

}  // namespace quillnest::agent::cards
