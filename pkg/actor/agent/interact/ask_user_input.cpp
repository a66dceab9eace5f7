// Normalising and filtering ask-user questions.
#include "pkg/actor/agent/interact/ask_user_input.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::interact {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

struct AskOption {
  std::string label;
  std::string description;
};
ZARVO_RECORD(AskOption, "agent", ZARVO_FIELD(label, "Label", R"(json:"label")"),
             ZARVO_FIELD(description, "Description", R"(json:"description")"));

struct AskQuestion {
  std::string header;
  std::string question;
  std::vector<AskOption> options;
};
ZARVO_RECORD(AskQuestion, "agent", ZARVO_FIELD(header, "Header", R"(json:"header")"),
             ZARVO_FIELD(question, "Question", R"(json:"question")"),
             ZARVO_FIELD(options, "Options", R"(json:"options")"));

constexpr int kAskPasses = 4;

bool IsObjectText(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && s[first] == '{';
}

std::string QuestionsObject(const std::vector<zs::RawJSON>& items) {
  std::string out = R"({"questions":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items[i].text();
  }
  out += "]}";
  return out;
}

// Four or more identical code points in a row.
bool HasRepeatRun(std::string_view text) {
  char32_t last = 0;
  int run = 0;
  int count = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const zb::DecodedRune r = zb::DecodeRune(rest);
    rest.remove_prefix(r.size);
    ++count;
    run = (count > 1 && r.rune == last) ? run + 1 : 1;
    last = r.rune;
    if (run >= 4) return true;
  }
  return false;
}

bool Meaningless(const AskQuestion& q) {
  if (q.options.empty()) return true;
  if (HasRepeatRun(q.header) || HasRepeatRun(q.question)) return true;
  for (const AskOption& o : q.options) {
    if (HasRepeatRun(o.label) || HasRepeatRun(o.description)) return true;
  }
  return q.header.size() < 3 && q.question.size() < 10;
}

}  // namespace

zb::Result<std::string> NormalizeAskUserInput(std::string_view input) {
  if (input.empty()) return zb::Fail(std::string(kErrAskUserEmpty));
  std::string text(input);
  for (int pass = 0; pass < kAskPasses; ++pass) {
    std::map<std::string, zs::RawJSON> object;
    zb::Status as_object =
        IsObjectText(text) ? zt::UnmarshalJSON(text, object) : zb::Status(zb::Fail(std::string("json: not an object")));
    if (!as_object) {
      std::string inner;
      if (!zt::UnmarshalJSON(text, inner)) {
        return zb::Fail(zb::Wrapf(as_object.error(), "cannot parse ask_user input: {}", as_object.error().Text()));
      }
      text = std::move(inner);
      continue;
    }
    auto it = object.find("questions");
    if (it == object.end() || it->second.text().empty() || it->second.text() == "null") {
      return zb::Fail(std::string(kErrAskUserMissing));
    }
    std::string as_string;
    if (zt::UnmarshalJSON(it->second.text(), as_string)) {
      if (as_string.empty()) return zb::Fail(std::string(kErrAskUserMissing));
      text = std::move(as_string);
      continue;
    }
    std::vector<zs::RawJSON> items;
    if (zb::Status st = zt::UnmarshalJSON(it->second.text(), items); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "'questions' must be an array: {}", st.error().Text()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      AskQuestion q;
      zb::Status st = IsObjectText(items[i].text()) ? zt::UnmarshalJSON(items[i].text(), q)
                                                    : zb::Status(zb::Fail(std::string("json: not an object")));
      if (!st) return zb::Fail(zb::Wrapf(st.error(), "question[{}] is not a valid object: {}", i, st.error().Text()));
      if (q.header.empty() && q.question.empty()) {
        return zb::Fail(fmt::format("question[{}] has neither 'header' nor 'question'", i));
      }
    }
    return QuestionsObject(items);
  }
  return zb::Fail(std::string(kErrAskUserLoop));
}

zb::Result<FilteredQuestions> FilterShortAskUserQuestions(std::string_view normalized) {
  if (normalized.empty()) return FilteredQuestions{"", true};
  std::map<std::string, zs::RawJSON> object;
  if (zb::Status st = zt::UnmarshalJSON(normalized, object); !st) return zb::Fail(st.error());
  std::vector<zs::RawJSON> items;
  if (auto it = object.find("questions"); it != object.end()) {
    if (zb::Status st = zt::UnmarshalJSON(it->second.text(), items); !st) return zb::Fail(st.error());
  }
  if (items.empty()) return FilteredQuestions{"", true};
  std::vector<zs::RawJSON> kept;
  for (const zs::RawJSON& item : items) {
    AskQuestion q;
    if (!IsObjectText(item.text()) || !zt::UnmarshalJSON(item.text(), q) || !Meaningless(q)) kept.push_back(item);
  }
  if (kept.empty()) return FilteredQuestions{"", true};
  if (kept.size() == items.size()) return FilteredQuestions{std::string(normalized), false};
  return FilteredQuestions{QuestionsObject(kept), false};
}

}  // namespace quillnest::agent::interact
