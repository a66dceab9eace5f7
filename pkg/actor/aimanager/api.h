// What others may use of the AI manager: its service name, its call ids,
// the records of the unit health calls that are not in the message
// catalogue (the failure and success reports pools send about their
// requests, the assignment of an agent's model slot to a provider, and the
// reset notice the manager sends to every pool), and what it shows in place
// of a secret. Pools include this header to speak these calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/util/url_secrets.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aimanager {

inline constexpr std::string_view kServiceName = "aimanager";

// Call ids.
inline constexpr std::string_view kCallConfigVersion = "aimanager.config_version";
inline constexpr std::string_view kCallProviderList = "aimanager.provider_list";
inline constexpr std::string_view kCallProviderFullList = "aimanager.provider_full_list";
inline constexpr std::string_view kCallProviderResolveToken = "aimanager.provider_resolve_token";
inline constexpr std::string_view kCallProviderResolveModel = "aimanager.provider_resolve_model";
inline constexpr std::string_view kCallProviderConfigure = "aimanager.provider_configure";
inline constexpr std::string_view kCallProviderSetTokenPlan = "aimanager.provider_set_token_plan";
inline constexpr std::string_view kCallProviderSetDisabled = "aimanager.provider_set_disabled";
inline constexpr std::string_view kCallAggregatorList = "aimanager.aggregator_list";
inline constexpr std::string_view kCallAggregatorConfigure = "aimanager.aggregator_configure";
inline constexpr std::string_view kCallAggregatorSetDisabled = "aimanager.aggregator_set_disabled";
inline constexpr std::string_view kCallAggregatorGet = "aimanager.aggregator_get";
inline constexpr std::string_view kCallAggregatorResolve = "aimanager.aggregator_resolve";
inline constexpr std::string_view kCallConfigExport = "aimanager.config_export";
inline constexpr std::string_view kCallConfigImport = "aimanager.config_import";
inline constexpr std::string_view kCallProviderFetchModels = "aimanager.provider_fetch_models";
inline constexpr std::string_view kCallModelList = "aimanager.model_list";
inline constexpr std::string_view kCallListUnits = "aimanager.list_units";
inline constexpr std::string_view kCallModelDefaultsGet = "aimanager.model_defaults_get";
inline constexpr std::string_view kCallModelDefaultsSet = "aimanager.model_defaults_set";
inline constexpr std::string_view kCallFetchOpenRouterModels = "aimanager.fetch_openrouter_models";
// What the manager pushes to every pool actor.
inline constexpr std::string_view kCallAggregatorConfigVersion = "aiaggregator.config_version";
inline constexpr std::string_view kCallAggregatorConfigApply = "aiaggregator.config_apply";

// What lists show in place of a stored API key.
inline constexpr std::string_view kMaskedKey = util::kMaskedSecret;

// The unit health calls.
inline constexpr std::string_view kCallProviderReportFailure = "aimanager.provider_report_failure";
inline constexpr std::string_view kCallProviderReportSuccess = "aimanager.provider_report_success";
inline constexpr std::string_view kCallProviderAssign = "aimanager.provider_assign";
inline constexpr std::string_view kCallProviderAssignments = "aimanager.provider_assignments";
inline constexpr std::string_view kCallProviderResetHealth = "aimanager.provider_reset_health";
inline constexpr std::string_view kCallProviderRecordProbe = "aimanager.provider_record_probe";
inline constexpr std::string_view kCallUnitHealthList = "aimanager.unit_health_list";
// What every pool actor is told after an administrator reset a provider.
inline constexpr std::string_view kCallAggregatorProviderHealthReset = "aiaggregator.provider_health_reset";

// The request of both report calls. Without a model the report concerns
// every model of the provider.
struct ReportProviderFailureReq {
  std::string ProviderName;
  std::string Model;
  std::int32_t StatusCode = 0;
  std::string Code;
  std::string Type;
  std::int32_t RetryAfter = 0;  // seconds
  std::string Message;
};
ZARVO_RECORD(ReportProviderFailureReq, "aimanager", ZARVO_FIELD(ProviderName, "ProviderName", R"(json:"providerName")"),
             ZARVO_FIELD(Model, "Model", R"(json:"model,omitempty")"),
             ZARVO_FIELD(StatusCode, "StatusCode", R"(json:"statusCode,omitempty")"),
             ZARVO_FIELD(Code, "Code", R"(json:"code,omitempty")"),
             ZARVO_FIELD(Type, "Type", R"(json:"type,omitempty")"),
             ZARVO_FIELD(RetryAfter, "RetryAfter", R"(json:"retryAfter,omitempty")"),
             ZARVO_FIELD(Message, "Message", R"(json:"message,omitempty")"));

// The answer of the report calls and of the assignment.
struct ReportProviderFailureResp {
  bool Ok = false;
  std::int64_t CooldownUntil = 0;  // Unix seconds; 0 unless the provider cools down
};
ZARVO_RECORD(ReportProviderFailureResp, "aimanager", ZARVO_FIELD(Ok, "Ok", R"(json:"ok")"),
             ZARVO_FIELD(CooldownUntil, "CooldownUntil", R"(json:"cooldownUntil,omitempty")"));

struct ProviderAssignReq {
  std::string AgentID;
  std::string SlotKind;
  std::string ProviderName;
};
ZARVO_RECORD(ProviderAssignReq, "aimanager", ZARVO_FIELD(AgentID, "AgentID", R"(json:"agentId")"),
             ZARVO_FIELD(SlotKind, "SlotKind", R"(json:"slotKind")"),
             ZARVO_FIELD(ProviderName, "ProviderName", R"(json:"providerName")"));

// How many agent model slots each provider was given.
struct ProviderAssignmentsResp {
  std::map<std::string, zarvo::schema::Int> Counts;
};
ZARVO_RECORD(ProviderAssignmentsResp, "aimanager", ZARVO_FIELD(Counts, "Counts", R"(json:"counts")"));

struct ProviderHealthResetReq {
  std::string ProviderName;
};
ZARVO_RECORD(ProviderHealthResetReq, "aimanager", ZARVO_FIELD(ProviderName, "ProviderName", R"(json:"providerName")"));

}  // namespace quillnest::aimanager
