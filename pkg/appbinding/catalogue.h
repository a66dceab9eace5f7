// The app capability catalogue: every capability an app may be granted,
// every host call a plug-in may make back into the host, and the host
// events an app may listen to. It is part of the program: the tables are
// built once, on first use (a function-local static, so the first reader
// of any thread waits for the build), and never change afterwards, so every
// lookup reads them without a lock.
//
// The order in which entries are registered shows nowhere: every listing
// that reaches a user, a developer or a model is sorted by its reader.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarvo/schema/native_type.h"

namespace quillnest::appbinding {

inline constexpr std::string_view kLocaleZh = "zh-CN";
inline constexpr std::string_view kLocaleEn = "en-US";
inline constexpr std::string_view kBundlePrefix = "plugin.";

inline constexpr std::string_view kRiskLow = "low";
inline constexpr std::string_view kRiskMedium = "medium";
inline constexpr std::string_view kRiskHigh = "high";

// A record type reference: the record's description, from which readers
// take its name, fields and schema id. Null where the call has none.
using RecordType = const zarvo::schema::NativeType*;

struct CapabilityLocale {
  std::string Title;
  std::string Description;
};

// One grantable capability. `Title` and `Description` are the "zh-CN"
// texts; `Locales` holds exactly "zh-CN" and "en-US".
struct Capability {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string RiskLevel;
  std::string I18nTitleKey;
  std::string I18nDescriptionKey;
  std::shared_ptr<const std::map<std::string, CapabilityLocale>> Locales;
};

// The entry a capability is registered from: the capability, then the
// host-call id prefixes it admits besides its registered host calls.
struct CapabilityDef {
  Capability Cap;
  std::vector<std::string> CallPrefixes;
};

// One host call a plug-in may make.
struct HostCallDef {
  std::string CallID;
  std::string Capability;
  std::string Target;  // empty: forwarded under its own id, or served locally
  bool Local = false;  // served by the plug-in host itself
  RecordType ReqType = nullptr;
  RecordType RespType = nullptr;
  std::string Note;
  std::string StreamChunkKind;          // empty for unary calls
  std::chrono::milliseconds Budget{0};  // zero: the caller's default applies
};

// The plug-in SDK's view of a host call.
struct SDKCall {
  std::string CallID;
  RecordType ReqType = nullptr;
  RecordType RespType = nullptr;
  std::string Note;
  std::string StreamChunkKind;
};

// A host event kind an app may listen to.
struct HostEvent {
  std::string Kind;
  RecordType PayloadType = nullptr;
  std::string Note;
  std::string RequiresCapability;  // empty: none needed
};

// The catalogue's tables, complete once Tables() returns.
struct CatalogueTables {
  std::unordered_map<std::string, Capability> CapabilityCatalog;
  std::unordered_map<std::string, CapabilityDef> capabilityDefs;
  std::unordered_map<std::string, std::string> capabilityCallPrefixes;  // prefix -> capability
  // Prefixes that admit only the listed ids rather than every id under
  // them: a command prefix grants the commands an agent's own bundle
  // offers, never the terminals, host or credential management beside them.
  std::unordered_map<std::string, std::vector<std::string>> prefixAdmits;
  std::unordered_map<std::string, std::string> hostCallCapabilities;
  std::unordered_map<std::string, HostCallDef> hostCallDefs;
  std::unordered_map<std::string, std::string> hostCallTargets;
  std::unordered_map<std::string, std::chrono::milliseconds> hostCallBudgets;
  std::unordered_map<std::string, SDKCall> sdkCalls;
  std::unordered_map<std::string, HostEvent> EventCatalog;

  // Registration; a second entry under the same id or prefix replaces the
  // earlier one (and, for a host call, removes nothing).
  void RegisterCapability(CapabilityDef def);
  void RegisterHostCall(HostCallDef def);
};

// The catalogue, built on first use.
const CatalogueTables& Tables();

// True for an id of at least seven characters starting with "plugin." (a
// grant of one call of another plug-in) and for a registered capability id.
bool IsKnownHostCapability(std::string_view id);
// True when a host call or a call prefix names the capability.
bool CapabilityHasCallGate(std::string_view id);
// The event kind's entry; found false for an unknown kind.
bool LookupHostEvent(std::string_view kind, HostEvent& out);
// Every listenable event kind, sorted by bytes.
std::vector<std::string> SubscribableEventKinds();
// The capability of that id; null when unknown.
const Capability* LookupCapability(std::string_view id);

}  // namespace quillnest::appbinding
