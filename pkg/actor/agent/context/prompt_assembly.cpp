// The system prompt assembly and the two prompt views.
#include "pkg/actor/agent/context/prompt_assembly.h"

#include <fmt/format.h>

#include <algorithm>

#include "zarvo/base/text.h"

namespace quillnest::agent::context {

namespace {

constexpr std::string_view kMsgText = "text";
constexpr std::string_view kMsgToolUse = "tool_use";
constexpr std::string_view kMsgToolResult = "tool_result";
// The artifact view shows the mark as text at the end of a fragment's content; a real request
// carries it as CacheControl on a block instead.
constexpr std::string_view kCacheMark = "\n[cache_control: ephemeral]";

constexpr std::string_view kKindConfig = "config";
constexpr std::string_view kKindSystem = "system";
constexpr std::string_view kKindHot = "hotcontext";
constexpr std::string_view kKindTool = "tool";
constexpr std::string_view kKindSummary = "summary";
constexpr std::string_view kKindMessage = "message";

struct MemoryKind {
  std::string_view kind;
  std::string_view label;
};

// The memory kind and label of a text that is a memory block.
std::optional<MemoryKind> MemoryOf(std::string_view text) {
  // Each heading has to stand at the very start of the text. A heading after a space or a newline
  // is not recognised, and the text then counts as an ordinary instruction or hot block.
  if (text.starts_with(kMemoryOntologyHeading)) return MemoryKind{"memory-ontology", "Memory (Ontology)"};
  if (text.starts_with(kMemoryExperienceHeading)) return MemoryKind{"memory-experience", "Memory (Experience)"};
  if (text.starts_with(kMemorySessionHeading)) return MemoryKind{"memory-session", "Memory (Session)"};
  return std::nullopt;
}

// Counts decoded characters, not bytes: "é" takes two bytes in UTF-8 and counts as 1.
std::int32_t CountChars(std::string_view text) {
  std::int32_t n = 0;
  while (!text.empty()) {
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(text);
    // A step of at least one byte keeps the loop moving when the decoder reports no size.
    text.remove_prefix(r.size > 0 ? static_cast<std::size_t>(r.size) : 1);
    ++n;
  }
  return n;
}

// Fragments with their segments, appended together.
class Fragments {
 public:
  // Adds one fragment and its segment, numbered by the fragments already held: the first pair is
  // "frag-0" and "seg-frag-0". Both lists grow together, so the same index fits both.
  std::size_t Add(std::string_view name, std::string_view kind, std::string content, std::string source_range = {}) {
    domain::PromptFragment f;
    f.ID = fmt::format("frag-{}", out_.Fragments.size());
    f.Name = std::string(name);
    f.Kind = std::string(kind);
    f.Content = std::move(content);
    f.SourceRange = std::move(source_range);
    domain::PromptContextSegment s;
    s.ID = "seg-" + f.ID;
    s.FragmentID = f.ID;
    // Taken before the fragment is moved into the list below. Text appended later through Out() is
    // not part of this count.
    s.Chars = CountChars(f.Content);
    out_.Fragments.push_back(std::move(f));
    out_.ContextSegments.push_back(std::move(s));
    return out_.Fragments.size() - 1;
  }
  domain::PromptArtifact& Out() { return out_; }

 private:
  domain::PromptArtifact out_;
};

// The instructions with the memory blocks in their places.
domain::CompiledInstructions WithMemory(const PromptViewInputs& in) {
  // Works on a copy, since the inputs are const and serve both views. Base [A] becomes [ontology,
  // A], and Resolved [R] becomes [R, experience].
  domain::CompiledInstructions ins = in.instructions;
  if (in.memory_ontology) ins.Base.insert(ins.Base.begin(), *in.memory_ontology);
  if (in.memory_experience) ins.Resolved.push_back(*in.memory_experience);
  return ins;
}

// The number in the name is the place in the list passed in, from 1, while the source range keeps
// the step index. A message of step 7 can thus be "user #8" in one view and "user #1" in the
// other.
void AddMessages(Fragments& f, const std::vector<IndexedMessage>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const IndexedMessage& m = messages[i];
    f.Add(fmt::format("{} #{}", m.message.Role, i + 1), kKindMessage, RenderMessage(m.message),
          fmt::format("{}", m.step_index));
  }
}

}  // namespace

std::pair<std::string, std::vector<domain::SystemContentBlock>> AssembleSystemPrompt(
    const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot) {
  std::vector<std::string> parts;
  if (instructions) {
    parts.insert(parts.end(), instructions->Base.begin(), instructions->Base.end());
    parts.insert(parts.end(), instructions->Resolved.begin(), instructions->Resolved.end());
  }
  for (const domain::ContentBlock& b : hot) {
    if (!b.Text.empty()) parts.push_back(b.Text);
  }
  std::pair<std::string, std::vector<domain::SystemContentBlock>> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, also before an empty instruction, which
    // adds to the text but gets no block. Empty hot texts were already dropped above.
    if (i > 0) out.first += "\n\n";
    out.first += parts[i];
    if (parts[i].empty()) continue;
    domain::SystemContentBlock block;
    block.Type = std::string(kMsgText);
    block.Text = parts[i];
    out.second.push_back(std::move(block));
  }
  // Empty parts were skipped, so the marked block always has text. The check keeps back() off an
  // empty vector.
  if (!out.second.empty()) out.second.back().CacheControl = std::string(kCacheEphemeral);
  return out;
}

// A frozen context replaces the live one as a whole: neither the live blocks nor the memory
// session block is added to it.
std::vector<domain::ContentBlock> FullHotContext(const std::vector<domain::ContentBlock>& frozen,
                                                 std::vector<domain::ContentBlock> live,
                                                 const std::optional<domain::ContentBlock>& memory_session) {
  if (!frozen.empty()) return frozen;
  if (memory_session) live.push_back(*memory_session);
  return live;
}

// Renders the blocks in their order and skips block types other than the three handled here. A
// user message with the text "hi" gives "[user]" and "hi" on the next line.
std::string RenderMessage(const domain::ChatMessage& message) {
  std::string out = "[" + message.Role + "]";
  for (const domain::ContentBlock& b : message.Content) {
    if (b.Type == kMsgText) {
      if (!b.Text.empty()) out += "\n" + b.Text;
    } else if (b.Type == kMsgToolUse) {
      out += fmt::format("\n<tool_use id={} name={}>\n{}\n</tool_use>", zarvo::base::Quote(b.ToolUseID),
                         zarvo::base::Quote(b.ToolName), b.Input);
    } else if (b.Type == kMsgToolResult) {
      // The error mark follows the quoted id inside the tag, as in <tool_result id="t1" [ERROR]>.
      out += fmt::format("\n<tool_result id={}{}>\n{}\n</tool_result>", zarvo::base::Quote(b.ToolUseID),
                         b.IsError ? " [ERROR]" : "", b.Text);
    }
  }
  return out;
}

// Fragments are added in a fixed order: configuration, Base, Resolved, hot context, tools,
// messages. Their ids follow it, so moving a section renumbers the later ones. Summaries are
// handed over as SummarySegments here, not as fragments.
domain::PromptArtifact BuildPromptArtifact(const PromptViewInputs& in) {
  Fragments f;
  if (in.unit && !in.unit->Model.empty()) {
    std::string content = "Model: " + in.unit->Model;
    if (!in.unit->Provider.empty()) content += " (" + in.unit->Provider + ")";
    f.Add("Config", kKindConfig, std::move(content));
  }
  const domain::CompiledInstructions ins = WithMemory(in);
  // Ends up as the label of the last instruction that is neither empty nor memory. Resolved is
  // added after Base, so an entry there wins.
  std::optional<std::string> mark_label;
  auto add_list = [&](const std::vector<std::string>& list, std::string_view one, std::string_view numbered) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].empty()) continue;
      if (std::optional<MemoryKind> mem = MemoryOf(list[i])) {
        f.Add(mem->label, mem->kind, list[i]);
        continue;
      }
      // The number is the place in the whole list, with empty and memory entries counted:
      // [ontology, X] labels X "System Block #2". fmt::runtime is needed because the format string
      // arrives as a parameter.
      const std::string label = list.size() < 2 ? std::string(one) : fmt::format(fmt::runtime(numbered), i + 1);
      f.Add(label, kKindSystem, list[i]);
      mark_label = label;
    }
  };
  add_list(ins.Base, "System Block", "System Block #{}");
  add_list(ins.Resolved, "Resolved", "Resolved #{}");
  // Runs before hot blocks, tools and messages are added, so a tool that happens to bear the same
  // name cannot take the mark.
  if (mark_label) {
    for (domain::PromptFragment& frag : f.Out().Fragments) {
      if (frag.Name != *mark_label) continue;
      frag.Content += kCacheMark;
      break;
    }
  }
  for (std::size_t i = 0; i < in.hot.size(); ++i) {
    const std::string& text = in.hot[i].Text;
    if (text.empty()) continue;
    if (std::optional<MemoryKind> mem = MemoryOf(text)) {
      f.Add(mem->label, mem->kind, text);
      continue;
    }
    // Size and number include empty blocks: for ["", X] this label is "Environment Context #2",
    // while the compiled view calls the same block "Hot context".
    f.Add(in.hot.size() < 2 ? std::string("Environment Context") : fmt::format("Environment Context #{}", i + 1),
          kKindHot, text);
  }
  for (const domain::ToolSpec& tool : in.tools) {
    if (in.child && tool.CallableID == kSpawnByTypeCallable) continue;
    std::string content = tool.Name;
    if (!tool.Description.empty()) content += "\n" + tool.Description;
    if (!tool.InputSchema.empty()) content += "\nSchema:\n" + tool.InputSchema;
    f.Add(tool.Name, kKindTool, std::move(content));
  }
  AddMessages(f, in.messages);
  // Moves the result out of the collector, so nothing may be added to it after this.
  domain::PromptArtifact out = std::move(f.Out());
  out.SummarySegments = in.summaries;
  if (in.budget) {
    out.ContextWindowSize = in.budget->ContextWindowSize;
    out.TokenBudget = in.budget->TokenBudget;
  }
  return out;
}

domain::PromptArtifact BuildCompiledPrompt(const PromptViewInputs& in) {
  Fragments f;
  const domain::CompiledInstructions ins = WithMemory(in);
  // Joins a list's ordinary entries into one fragment. Memory entries are added as they are met,
  // and so come before the joined one: [A, memory, B] gives the memory fragment, then "A" and "B"
  // separated by a blank line.
  auto add_grouped = [&](const std::vector<std::string>& list, std::string_view label) {
    std::string held;
    bool any = false;
    for (const std::string& text : list) {
      if (text.empty()) continue;
      if (std::optional<MemoryKind> mem = MemoryOf(text)) {
        f.Add(mem->label, mem->kind, text);
        continue;
      }
      if (any) held += "\n\n";
      held += text;
      any = true;
    }
    if (any) f.Add(label, kKindSystem, std::move(held));
  };
  add_grouped(ins.Base, "System instructions");
  add_grouped(ins.Resolved, "Resolved instructions");
  for (const domain::SummarySegment& s : in.summaries) {
    if (s.Text.empty()) continue;
    // A level 1 summary of steps 0 to 4 is named "Summary L1 [0-4]" and has the source range
    // "0-4".
    f.Add(fmt::format("Summary L{} [{}-{}]", s.Level, s.SourceStartIndex, s.SourceEndIndex), kKindSummary, s.Text,
          fmt::format("{}-{}", s.SourceStartIndex, s.SourceEndIndex));
  }
  // Counted ahead of the loop, because the first label already depends on whether another block
  // with text follows.
  const std::size_t with_text = static_cast<std::size_t>(
      std::count_if(in.hot.begin(), in.hot.end(), [](const domain::ContentBlock& b) { return !b.Text.empty(); }));
  std::size_t position = 0;
  for (const domain::ContentBlock& b : in.hot) {
    if (b.Text.empty()) continue;
    // Memory blocks take a number too: for [memory, X] the block X becomes "Hot context #2".
    ++position;
    if (std::optional<MemoryKind> mem = MemoryOf(b.Text)) {
      f.Add(mem->label, mem->kind, b.Text);
      continue;
    }
    f.Add(with_text < 2 ? std::string("Hot context") : fmt::format("Hot context #{}", position), kKindHot, b.Text);
  }
  AddMessages(f, in.messages_in_view);
  return std::move(f.Out());
}

}  // namespace quillnest::agent::context
