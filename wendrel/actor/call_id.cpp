/*
 * Validates call ids and tool names and takes ids apart at their dots. ValidCallID applies
 * ValidSegment to one piece after another, while Name and FirstSegment split without validating,
 * so they also accept text that is no valid id. IsReservedNamespace and ServiceNameFor both build
 * on FirstSegment and compare whole segments. Tool names follow a separate, wider alphabet without
 * dots.
 */
#include "wendrel/actor/call_id.h"

#include <algorithm>

#include "zarvo/base/text.h"

namespace wendrel::actor {

using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Status;

// Allocated with new and never deleted, so the reference stays usable during static destruction.
const zarvo::base::Error& kErrEmptyToolName = *new zarvo::base::Error("tool name cannot be empty");

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsToolNameChar(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-'; }

}  // namespace

bool ValidSegment(std::string_view text) {
  // The empty check must come first: front() and begin() + 1 both need at least one character.
  if (text.empty() || !IsLower(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return IsLower(c) || IsDigit(c) || c == '_'; });
}

bool ValidCallID(std::string_view text) {
  // Empty segments (leading, trailing or doubled dots) fail ValidSegment.
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!ValidSegment(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    // For "project." this leaves "", which the next pass rejects as an empty segment.
    text.remove_prefix(dot + 1);
  }
}

std::string_view Name(std::string_view call_id) {
  const std::size_t dot = call_id.rfind('.');
  return dot == std::string_view::npos ? call_id : call_id.substr(dot + 1);
}

std::string_view FirstSegment(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text.substr(0, dot);
}

std::optional<std::string_view> IsReservedNamespace(std::string_view text) {
  for (std::string_view ns : {kNamespaceApp, kNamespaceWendrel}) {
    // FirstSegment does not validate, so "_wendrel_.script_reload" matches although ValidCallID
    // refuses it. The result views the constant, not `text`, and so may outlive it.
    if (text == ns || FirstSegment(text) == ns) return ns;
  }
  return std::nullopt;
}

std::string ServiceNameFor(std::span<const std::string> domains, std::string_view call_id) {
  const std::string_view first = FirstSegment(call_id);
  if (first.empty()) return {};
  for (const std::string& domain : domains) {
    if (domain == first) return domain;
  }
  return {};
}

Status ValidateToolName(std::string_view name) {
  if (name.empty()) return Fail(kErrEmptyToolName);
  if (!std::all_of(name.begin(), name.end(), IsToolNameChar)) {
    return Fail(Errorf("tool name {} contains invalid characters; only [a-zA-Z0-9_-] are allowed", Quote(name)));
  }
  return {};
}

}  // namespace wendrel::actor
