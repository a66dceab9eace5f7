// The request and response records of the host calls as the plug-in SDK
// sees them. The code generator walks their descriptions to write typed
// host-call clients, so field order and JSON keys are part of the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/domain/gen/observation.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appbinding {

struct BrowserCookiesExportReq {
  std::string ID;
  std::string Domain;
};
ZARVO_RECORD_DECLARE(BrowserCookiesExportReq);

struct BrowserInstancesListReq {};
ZARVO_RECORD_DECLARE(BrowserInstancesListReq);

struct BrowserInstanceRef {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Title;
};
ZARVO_RECORD_DECLARE(BrowserInstanceRef);

struct BrowserInstancesListResp {
  std::vector<BrowserInstanceRef> Items;
};
ZARVO_RECORD_DECLARE(BrowserInstancesListResp);

struct ClipboardWriteReq {
  std::string PngB64;
  std::string Text;
};
ZARVO_RECORD_DECLARE(ClipboardWriteReq);

struct ClipboardWriteResp {};
ZARVO_RECORD_DECLARE(ClipboardWriteResp);

struct ClipboardReadResp {
  bool HasImage = false;
  std::string PngB64;
  bool HasText = false;
  std::string Text;
};
ZARVO_RECORD_DECLARE(ClipboardReadResp);

struct DbProfileDialReq {
  std::string ID;
};
ZARVO_RECORD_DECLARE(DbProfileDialReq);

struct DbProfileDialResp {
  std::string Backend;
  std::string Endpoint;
  std::string Database;
  std::string DialAddr;
  bool TLS = false;
  std::string TLSServerName;
  std::string AuthSource;
  std::string Username;
  std::string Password;
  std::string AccessKey;
  std::string Secret;
  std::string Token;
};
ZARVO_RECORD_DECLARE(DbProfileDialResp);

struct DialogFileFilter {
  std::string DisplayName;
  std::string Pattern;
};
ZARVO_RECORD_DECLARE(DialogFileFilter);

struct DialogOpenFileReq {
  bool Multiple = false;
  std::string Title;
  std::vector<DialogFileFilter> Filters;
};
ZARVO_RECORD_DECLARE(DialogOpenFileReq);

struct DialogOpenFolderReq {
  std::string Title;
};
ZARVO_RECORD_DECLARE(DialogOpenFolderReq);

struct DialogSaveFileReq {
  std::string Title;
  std::string DefaultPath;
  std::vector<DialogFileFilter> Filters;
};
ZARVO_RECORD_DECLARE(DialogSaveFileReq);

struct DialogOpenResp {
  std::vector<std::string> Paths;
};
ZARVO_RECORD_DECLARE(DialogOpenResp);

struct DialogSaveResp {
  std::string Path;
};
ZARVO_RECORD_DECLARE(DialogSaveResp);

struct ConfigGetReq {
  std::string Scope;
  std::string Key;
};
ZARVO_RECORD_DECLARE(ConfigGetReq);

struct ProviderGetReq {
  std::string ID;
};
ZARVO_RECORD_DECLARE(ProviderGetReq);

struct StateKeyReq {
  std::string Key;
};
ZARVO_RECORD_DECLARE(StateKeyReq);

struct StateSetReq {
  std::string Key;
  zarvo::schema::Bytes Value;
};
ZARVO_RECORD_DECLARE(StateSetReq);

struct StateGetResp {
  zarvo::schema::Bytes Value;
  bool Found = false;
};
ZARVO_RECORD_DECLARE(StateGetResp);

struct StateDeleteResp {
  bool Removed = false;
};
ZARVO_RECORD_DECLARE(StateDeleteResp);

struct AppEmitReq {
  std::string Event;
  zarvo::schema::RawJSON Payload;
};
ZARVO_RECORD_DECLARE(AppEmitReq);

struct AppEmitResp {
  bool Accepted = false;
};
ZARVO_RECORD_DECLARE(AppEmitResp);

struct RegistryQueryReq {
  std::string Service;
  std::string Callable;
  zarvo::schema::Int Limit{};
  std::string Cursor;
};
ZARVO_RECORD_DECLARE(RegistryQueryReq);

struct RegistryCallableMeta {
  std::string CallID;
  std::string Service;
  std::string Kind;
  std::vector<domain::CallableParam> Params;
  std::string FinalType;
  std::vector<domain::CallableParam> FinalFields;
  std::string Permission;
  std::string EffectKind;
  std::string Description;
  std::int32_t ReqSchemaId = 0;
  std::int32_t RespSchemaId = 0;
};
ZARVO_RECORD_DECLARE(RegistryCallableMeta);

struct RegistryQueryResp {
  std::vector<RegistryCallableMeta> Items;
  std::string NextCursor;
};
ZARVO_RECORD_DECLARE(RegistryQueryResp);

struct LLMMessage {
  std::string Role;
  zarvo::schema::Any Content;
};
ZARVO_RECORD_DECLARE(LLMMessage);

struct LLMToolSpec {
  std::string Name;
  std::string Description;
  zarvo::schema::RawJSON InputSchema;
};
ZARVO_RECORD_DECLARE(LLMToolSpec);

struct LLMReq {
  std::string Prompt;
  std::vector<LLMMessage> Messages;
  std::string System;
  std::string Model;
  std::string Provider;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<double> FrequencyPenalty;
  std::optional<double> PresencePenalty;
  std::string ReasoningEffort;
  std::optional<std::int32_t> ThinkingBudget;
  std::vector<LLMToolSpec> Tools;
  std::string ToolChoice;
};
ZARVO_RECORD_DECLARE(LLMReq);

struct LLMToolCall {
  std::string ID;
  std::string Name;
  zarvo::schema::RawJSON Arguments;
};
ZARVO_RECORD_DECLARE(LLMToolCall);

struct LLMResp {
  std::string Text;
  std::string Reasoning;
  zarvo::schema::RawJSON Usage;
  std::vector<LLMToolCall> ToolCalls;
};
ZARVO_RECORD_DECLARE(LLMResp);

}  // namespace quillnest::appbinding
