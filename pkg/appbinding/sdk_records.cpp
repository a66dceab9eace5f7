// The SDK records' descriptions, compiled once here.
#include "pkg/appbinding/sdk_records.h"

namespace quillnest::appbinding {

ZARVO_RECORD_DEFINE(BrowserCookiesExportReq, "appbinding", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                    ZARVO_FIELD(Domain, "Domain", R"(json:"Domain,omitempty")"));
ZARVO_RECORD_DEFINE(BrowserInstancesListReq, "appbinding");
ZARVO_RECORD_DEFINE(BrowserInstanceRef, "appbinding", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                    ZARVO_FIELD(Name, "Name", R"(json:"Name")"), ZARVO_FIELD(URL, "URL", R"(json:"Url")"),
                    ZARVO_FIELD(Title, "Title", R"(json:"Title")"));
ZARVO_RECORD_DEFINE(BrowserInstancesListResp, "appbinding", ZARVO_FIELD(Items, "Items", R"(json:"Items")"));
ZARVO_RECORD_DEFINE(ClipboardWriteReq, "appbinding", ZARVO_FIELD(PngB64, "PngB64", R"(json:"pngB64,omitempty")"),
                    ZARVO_FIELD(Text, "Text", R"(json:"text,omitempty")"));
ZARVO_RECORD_DEFINE(ClipboardWriteResp, "appbinding");
ZARVO_RECORD_DEFINE(ClipboardReadResp, "appbinding", ZARVO_FIELD(HasImage, "HasImage", R"(json:"hasImage")"),
                    ZARVO_FIELD(PngB64, "PngB64", R"(json:"pngB64,omitempty")"),
                    ZARVO_FIELD(HasText, "HasText", R"(json:"hasText")"),
                    ZARVO_FIELD(Text, "Text", R"(json:"text,omitempty")"));
ZARVO_RECORD_DEFINE(DbProfileDialReq, "appbinding", ZARVO_FIELD(ID, "ID", R"(json:"id")"));
ZARVO_RECORD_DEFINE(DbProfileDialResp, "appbinding", ZARVO_FIELD(Backend, "Backend", R"(json:"backend")"),
                    ZARVO_FIELD(Endpoint, "Endpoint", R"(json:"endpoint")"),
                    ZARVO_FIELD(Database, "Database", R"(json:"database,omitempty")"),
                    ZARVO_FIELD(DialAddr, "DialAddr", R"(json:"dial_addr")"), ZARVO_FIELD(TLS, "TLS", R"(json:"tls")"),
                    ZARVO_FIELD(TLSServerName, "TLSServerName", R"(json:"tls_server_name,omitempty")"),
                    ZARVO_FIELD(AuthSource, "AuthSource", R"(json:"auth_source,omitempty")"),
                    ZARVO_FIELD(Username, "Username", R"(json:"username,omitempty")"),
                    ZARVO_FIELD(Password, "Password", R"(json:"password,omitempty")"),
                    ZARVO_FIELD(AccessKey, "AccessKey", R"(json:"access_key,omitempty")"),
                    ZARVO_FIELD(Secret, "Secret", R"(json:"secret,omitempty")"),
                    ZARVO_FIELD(Token, "Token", R"(json:"token,omitempty")"));
ZARVO_RECORD_DEFINE(DialogFileFilter, "appbinding",
                    ZARVO_FIELD(DisplayName, "DisplayName", R"(json:"displayName,omitempty")"),
                    ZARVO_FIELD(Pattern, "Pattern", R"(json:"pattern,omitempty")"));
ZARVO_RECORD_DEFINE(DialogOpenFileReq, "appbinding", ZARVO_FIELD(Multiple, "Multiple", R"(json:"multiple,omitempty")"),
                    ZARVO_FIELD(Title, "Title", R"(json:"title,omitempty")"),
                    ZARVO_FIELD(Filters, "Filters", R"(json:"filters,omitempty")"));
ZARVO_RECORD_DEFINE(DialogOpenFolderReq, "appbinding", ZARVO_FIELD(Title, "Title", R"(json:"title,omitempty")"));
ZARVO_RECORD_DEFINE(DialogSaveFileReq, "appbinding", ZARVO_FIELD(Title, "Title", R"(json:"title,omitempty")"),
                    ZARVO_FIELD(DefaultPath, "DefaultPath", R"(json:"defaultPath,omitempty")"),
                    ZARVO_FIELD(Filters, "Filters", R"(json:"filters,omitempty")"));
ZARVO_RECORD_DEFINE(DialogOpenResp, "appbinding", ZARVO_FIELD(Paths, "Paths", R"(json:"paths")"));
ZARVO_RECORD_DEFINE(DialogSaveResp, "appbinding", ZARVO_FIELD(Path, "Path", R"(json:"path")"));
ZARVO_RECORD_DEFINE(ConfigGetReq, "appbinding", ZARVO_FIELD(Scope, "Scope", R"(json:"scope")"),
                    ZARVO_FIELD(Key, "Key", R"(json:"key")"));
ZARVO_RECORD_DEFINE(ProviderGetReq, "appbinding", ZARVO_FIELD(ID, "ID", R"(json:"id")"));
ZARVO_RECORD_DEFINE(StateKeyReq, "appbinding", ZARVO_FIELD(Key, "Key", R"(json:"key")"));
ZARVO_RECORD_DEFINE(StateSetReq, "appbinding", ZARVO_FIELD(Key, "Key", R"(json:"key")"),
                    ZARVO_FIELD(Value, "Value", R"(json:"value")"));
ZARVO_RECORD_DEFINE(StateGetResp, "appbinding", ZARVO_FIELD(Value, "Value", R"(json:"Value")"),
                    ZARVO_FIELD(Found, "Found", R"(json:"Found,omitempty")"));
ZARVO_RECORD_DEFINE(StateDeleteResp, "appbinding", ZARVO_FIELD(Removed, "Removed", R"(json:"Removed")"));
ZARVO_RECORD_DEFINE(AppEmitReq, "appbinding", ZARVO_FIELD(Event, "Event", R"(json:"event")"),
                    ZARVO_FIELD(Payload, "Payload", R"(json:"payload,omitempty")"));
ZARVO_RECORD_DEFINE(AppEmitResp, "appbinding", ZARVO_FIELD(Accepted, "Accepted", R"(json:"Accepted")"));
ZARVO_RECORD_DEFINE(RegistryQueryReq, "appbinding", ZARVO_FIELD(Service, "Service", R"(json:"service,omitempty")"),
                    ZARVO_FIELD(Callable, "Callable", R"(json:"callable,omitempty")"),
                    ZARVO_FIELD(Limit, "Limit", R"(json:"limit,omitempty")"),
                    ZARVO_FIELD(Cursor, "Cursor", R"(json:"cursor,omitempty")"));
ZARVO_RECORD_DEFINE(RegistryCallableMeta, "appbinding", ZARVO_FIELD(CallID, "CallID", R"(json:"CallID")"),
                    ZARVO_FIELD(Service, "Service", R"(json:"Service,omitempty")"),
                    ZARVO_FIELD(Kind, "Kind", R"(json:"Kind,omitempty")"),
                    ZARVO_FIELD(Params, "Params", R"(json:"Params,omitempty")"),
                    ZARVO_FIELD(FinalType, "FinalType", R"(json:"FinalType,omitempty")"),
                    ZARVO_FIELD(FinalFields, "FinalFields", R"(json:"FinalFields,omitempty")"),
                    ZARVO_FIELD(Permission, "Permission", R"(json:"Permission,omitempty")"),
                    ZARVO_FIELD(EffectKind, "EffectKind", R"(json:"EffectKind,omitempty")"),
                    ZARVO_FIELD(Description, "Description", R"(json:"Description,omitempty")"),
                    ZARVO_FIELD(ReqSchemaId, "ReqSchemaId", R"(json:"ReqSchemaId,omitempty")"),
                    ZARVO_FIELD(RespSchemaId, "RespSchemaId", R"(json:"RespSchemaId,omitempty")"));
ZARVO_RECORD_DEFINE(RegistryQueryResp, "appbinding", ZARVO_FIELD(Items, "Items", R"(json:"Items")"),
                    ZARVO_FIELD(NextCursor, "NextCursor", R"(json:"NextCursor,omitempty")"));
ZARVO_RECORD_DEFINE(LLMMessage, "appbinding", ZARVO_FIELD(Role, "Role", R"(json:"role,omitempty")"),
                    ZARVO_FIELD(Content, "Content", R"(json:"content,omitempty")"));
ZARVO_RECORD_DEFINE(LLMToolSpec, "appbinding", ZARVO_FIELD(Name, "Name", R"(json:"name")"),
                    ZARVO_FIELD(Description, "Description", R"(json:"description,omitempty")"),
                    ZARVO_FIELD(InputSchema, "InputSchema", R"(json:"input_schema,omitempty")"));
ZARVO_RECORD_DEFINE(LLMReq, "appbinding", ZARVO_FIELD(Prompt, "Prompt", R"(json:"prompt,omitempty")"),
                    ZARVO_FIELD(Messages, "Messages", R"(json:"messages,omitempty")"),
                    ZARVO_FIELD(System, "System", R"(json:"system,omitempty")"),
                    ZARVO_FIELD(Model, "Model", R"(json:"model,omitempty")"),
                    ZARVO_FIELD(Provider, "Provider", R"(json:"provider,omitempty")"),
                    ZARVO_FIELD(Temperature, "Temperature", R"(json:"temperature,omitempty")"),
                    ZARVO_FIELD(TopP, "TopP", R"(json:"top_p,omitempty")"),
                    ZARVO_FIELD(FrequencyPenalty, "FrequencyPenalty", R"(json:"frequency_penalty,omitempty")"),
                    ZARVO_FIELD(PresencePenalty, "PresencePenalty", R"(json:"presence_penalty,omitempty")"),
                    ZARVO_FIELD(ReasoningEffort, "ReasoningEffort", R"(json:"reasoning_effort,omitempty")"),
                    ZARVO_FIELD(ThinkingBudget, "ThinkingBudget", R"(json:"thinking_budget,omitempty")"),
                    ZARVO_FIELD(Tools, "Tools", R"(json:"tools,omitempty")"),
                    ZARVO_FIELD(ToolChoice, "ToolChoice", R"(json:"tool_choice,omitempty")"));
ZARVO_RECORD_DEFINE(LLMToolCall, "appbinding", ZARVO_FIELD(ID, "ID", R"(json:"Id,omitempty")"),
                    ZARVO_FIELD(Name, "Name", R"(json:"Name")"),
                    ZARVO_FIELD(Arguments, "Arguments", R"(json:"Arguments,omitempty")"));
ZARVO_RECORD_DEFINE(LLMResp, "appbinding", ZARVO_FIELD(Text, "Text", R"(json:"Text")"),
                    ZARVO_FIELD(Reasoning, "Reasoning", R"(json:"Reasoning,omitempty")"),
                    ZARVO_FIELD(Usage, "Usage", R"(json:"Usage,omitempty")"),
                    ZARVO_FIELD(ToolCalls, "ToolCalls", R"(json:"ToolCalls,omitempty")"));

}  // namespace quillnest::appbinding
