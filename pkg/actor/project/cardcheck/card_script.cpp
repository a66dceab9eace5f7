// The checks of script task cards: the execution settings under data.exec
// and the script of the body, compiled and linked (never run) on a fresh
// runtime, so that a broken script card is refused before it is saved.
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/scriptcard/script_card.h"
#include "zarvo/base/no_destructor.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/script/runtime.h"

namespace quillnest::project {

using cards::CardRecord;
using cards::DataMap;
using cards::DataValue;
using zarvo::base::Quote;
using zarvo::base::TrimSpace;

namespace {

void AddScriptError(CardValidationErrors& out, std::string_view code, std::string_view field, std::string message) {
  out.push_back(CardValidationError{std::string(code), std::string(field), std::move(message)});
}

// Expects `exec` to be a mapping, as it reads the map without checking; ValidateCardScript tests
// the kind before any of these helpers run.
const DataValue* ExecMember(const DataValue& exec, std::string_view key) {
  auto it = exec.map->find(key);
  return it == exec.map->end() ? nullptr : &it->second;
}

// The capability entries: a list's entries trimmed, blank ones dropped; a
// blank text is an empty list; anything else is not a list of ids.
std::optional<std::vector<std::string>> ScriptCapabilityStrings(const DataValue& v) {
  std::vector<std::string> out;
  if (v.kind == DataValue::Kind::kFlowList || v.kind == DataValue::Kind::kStringList) {
    for (const std::string& item : v.items) {
      std::string_view t = TrimSpace(item);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  // Blank text is treated as an empty list so that the caller reports the capabilities as empty
  // rather than as being of the wrong kind.
  if (v.kind == DataValue::Kind::kString && TrimSpace(v.text).empty()) return out;
  return std::nullopt;
}

// A missing, malformed or empty setting gives one error and ends the check, since there are no
// entries left to judge. Otherwise each bad entry gets an error of its own.
void ValidateCapabilities(const DataValue& exec, CardValidationErrors& out) {
  const DataValue* v = ExecMember(exec, "capabilities");
  if (v == nullptr) {
    AddScriptError(out, "task_exec_script_capabilities_missing", "data.exec.capabilities",
                   "data.exec.capabilities is required for exec.kind=script");
    return;
  }
  std::optional<std::vector<std::string>> caps = ScriptCapabilityStrings(*v);
  if (!caps) {
    AddScriptError(out, "task_exec_script_capabilities_invalid", "data.exec.capabilities",
                   "data.exec.capabilities must be a list of dotted callable IDs (e.g. [\"app.emit_state\", "
                   "\"project.report\"])");
    return;
  }
  if (caps->empty()) {
    AddScriptError(out, "task_exec_script_capabilities_empty", "data.exec.capabilities",
                   "data.exec.capabilities must declare at least one callable");
    return;
  }
  for (const std::string& cap : *caps) {
    // "app.emit_state" passes, while "app" has a single segment and "app.1x" a segment that starts
    // with a digit, so both are reported.
    if (IsDottedCallableID(cap)) continue;
    AddScriptError(out, "task_exec_script_capability_invalid", "data.exec.capabilities",
                   fmt::format("data.exec.capabilities entry {} is not a dotted callable ID (expected at least two "
                               "identifier segments, e.g. \"app.emit\")",
                               Quote(CutForMessage(cap))));
  }
}

// Hands one exec key alone to the settings reader and reports its error.
void ValidateThroughConfig(const DataValue& exec, std::string_view key, std::string_view code,
                           CardValidationErrors& out) {
  // An absent key is accepted here, which makes the settings checked this way optional.
  const DataValue* v = ExecMember(exec, key);
  if (v == nullptr) return;
  // The key is wrapped in a data block of its own so that an error from the reader can only
  // concern this key. With the whole exec mapping, a fault in the budget could be reported under
  // the code for the inputs.
  DataMap only_key{{std::string(key), *v}};
  DataMap data{{"exec", DataValue::Map(std::move(only_key))}};
  auto cfg = scriptcard::ParseConfig(&data);
  if (!cfg) AddScriptError(out, code, fmt::format("data.exec.{}", key), CutForMessage(cfg.error().Text()));
}

// The key is optional, but once present it must be a string that is not blank. The two errors
// exclude each other: a list gets the invalid code, a string of blanks the empty one.
void ValidateSingleString(const DataValue& exec, std::string_view key, std::string_view invalid_code,
                          std::string invalid_message, std::string_view empty_code, std::string empty_message,
                          CardValidationErrors& out) {
  const DataValue* v = ExecMember(exec, key);
  if (v == nullptr) return;
  const std::string field = fmt::format("data.exec.{}", key);
  if (v->kind != DataValue::Kind::kString) {
    AddScriptError(out, invalid_code, field, std::move(invalid_message));
  } else if (TrimSpace(v->text).empty()) {
    AddScriptError(out, empty_code, field, std::move(empty_message));
  }
}

}  // namespace

// Each segment starts with an ASCII letter and goes on with letters, digits, "_" or "-", and at
// least one dot must join two segments. Blanks are not trimmed, so callers pass the id already
// cleaned.
bool IsDottedCallableID(std::string_view id) {
  // Compiled once on first use and shared by later calls, as building the pattern costs far more
  // than matching it.
  static zarvo::base::NoDestructor<RE2> pattern(R"(^[A-Za-z][A-Za-z0-9_-]*(?:\.[A-Za-z][A-Za-z0-9_-]*)+$)");
  return !id.empty() && RE2::FullMatch(id, *pattern);
}

// A new runtime for each probe keeps one script's module and bindings out of the next check.
// Success means that the source loaded with host.invoke available; it says nothing about how the
// script behaves when run.
zarvo::base::Result<void> ProbeScriptCompile(std::string_view source) {
  std::unique_ptr<zarvo::script::Runtime> rt = zarvo::script::Runtime::NewRuntime();
  // Nothing runs, so the host function is never called; the script's
  // references to it must still link.
  auto bound = rt->BindFunc(
      "host", "invoke",
      [](std::string,
         std::map<std::string, zarvo::schema::Any>) -> zarvo::base::Result<std::map<std::string, zarvo::schema::Any>> {
        // A placeholder result that gives the function its declared signature.
        return std::map<std::string, zarvo::schema::Any>{};
      });
  // A failed binding ends the probe at once, because the script would otherwise be blamed for an
  // unresolved host reference.
  if (!bound) {
    (void)rt->Close();
    return zarvo::base::Fail(zarvo::base::Wrapf(bound.error(), "bind probe host.invoke: {}", bound.error().Text()));
  }
  // The result is kept in a local so that the runtime can be closed on both outcomes before it is
  // returned.
  auto loaded = rt->LoadSource("probe", source);
  (void)rt->Close();
  return loaded;
}

// Cards whose exec kind is not "script" give no errors, so ValidateTaskCard can call this for
// every task card. For script cards no check stops the others, and one call collects the faults of
// the settings and the body together.
CardValidationErrors ValidateCardScript(const CardRecord& card) {
  CardValidationErrors out;
  if (!card.Data) return out;
  auto it = card.Data->find("exec");
  if (it == card.Data->end() || it->second.kind != DataValue::Kind::kMap) return out;
  const DataValue& exec = it->second;
  const DataValue* kind = ExecMember(exec, "kind");
  // The kind is trimmed but compared case-sensitively: " script " is checked further, "Script" is
  // not.
  if (kind == nullptr || kind->kind != DataValue::Kind::kString || TrimSpace(kind->text) != "script") return out;

  ValidateCapabilities(exec, out);
  ValidateThroughConfig(exec, "inputs", "task_exec_script_inputs_invalid", out);
  ValidateSingleString(exec, "outputs", "task_exec_script_outputs_invalid",
                       "data.exec.outputs must be a single string (descriptor or callable ID)",
                       "task_exec_script_outputs_empty",
                       "data.exec.outputs must be a non-empty string (descriptor or callable ID)", out);
  ValidateThroughConfig(exec, "budget", "task_exec_script_budget_invalid", out);
  ValidateSingleString(exec, "gate_card", "task_exec_script_gate_card_invalid",
                       "data.exec.gate_card must be a single string (card ID)", "task_exec_script_gate_card_empty",
                       "data.exec.gate_card must be a non-empty card ID", out);

  // The body gives at most one error: without a fenced block there is no source to compile, so the
  // probe is skipped.
  std::optional<std::string> script = scriptcard::ExtractZarvoBlock(card.Body);
  if (!script) {
    AddScriptError(out, "task_exec_script_body_missing_fence", "body",
                   "script card body must contain at least one ```zarvo fenced block");
  } else if (auto compiled = ProbeScriptCompile(*script); !compiled) {
    AddScriptError(out, "task_exec_script_compile_failed", "body",
                   fmt::format("script body failed to compile: {}", CutForMessage(compiled.error().Text())));
  }
  return out;
}

}  // namespace quillnest::project
