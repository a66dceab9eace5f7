// Code generated from the program's record descriptions. DO NOT EDIT.
// Regenerate with QN_UPDATE_SDK_GEN=1 and the hostproto tests.

// Package gen holds the SDK's copies of the host's app manifest and plug-in
// ABI records, field for field and key for key.
package gen

type AgentCapabilityBinding struct {
	Callables    []string `json:"Callables"`
	ProjectScope string   `json:"ProjectScope,omitempty"`
}

type AgentSurfaceBinding struct {
	Entrypoint  string   `json:"Entrypoint"`
	AgentID     string   `json:"AgentId,omitempty"`
	Projections []string `json:"Projections"`
	Events      []string `json:"Events"`
}

type AppAgentBinding struct {
	Capability   *AgentCapabilityBinding `json:"Capability,omitempty"`
	Surface      *AgentSurfaceBinding    `json:"Surface,omitempty"`
	FreeAgent    *FreeAgentBinding       `json:"FreeAgent,omitempty"`
	PluginAgents []PluginAgentBinding    `json:"PluginAgents,omitempty"`
}

type AppBundle struct {
	Title       string          `json:"Title"`
	Description string          `json:"Description,omitempty"`
	Icon        string          `json:"Icon,omitempty"`
	Color       string          `json:"Color,omitempty"`
	GuideCardID string          `json:"GuideCardId,omitempty"`
	Tools       []AppBundleTool `json:"Tools"`
}

type AppBundleTool struct {
	CallableID string `json:"CallableId"`
	Effect     string `json:"Effect,omitempty"`
	Service    string `json:"Service,omitempty"`
	ToolName   string `json:"ToolName,omitempty"`
	Stream     bool   `json:"Stream,omitempty"`
}

type AppCallableDescriptor struct {
	ID             string   `json:"Id"`
	Description    string   `json:"Description,omitempty"`
	RequestSchema  string   `json:"RequestSchema"`
	ResponseSchema string   `json:"ResponseSchema"`
	Encoding       string   `json:"Encoding,omitempty"`
	Permission     string   `json:"Permission,omitempty"`
	Scope          string   `json:"Scope,omitempty"`
	TimeoutMs      int64    `json:"TimeoutMs,omitempty"`
	Streaming      bool     `json:"Streaming,omitempty"`
	Effect         string   `json:"Effect,omitempty"`
	Service        string   `json:"Service,omitempty"`
	ToolName       string   `json:"ToolName,omitempty"`
	Expose         string   `json:"Expose,omitempty"`
	Watch          []string `json:"Watch,omitempty"`
}

type AppDependency struct {
	ID      string `json:"Id"`
	Version string `json:"Version"`
	Hash    string `json:"Hash,omitempty"`
}

type AppEntrypoint struct {
	Kind  string `json:"Kind"`
	ID    string `json:"Id"`
	Title string `json:"Title"`
	Route string `json:"Route,omitempty"`
	Zone  string `json:"Zone,omitempty"`
}

type AppEventDescriptor struct {
	ID            string `json:"Id"`
	PayloadSchema string `json:"PayloadSchema"`
	Encoding      string `json:"Encoding,omitempty"`
	Permission    string `json:"Permission,omitempty"`
}

type AppManifest struct {
	ID              string                    `json:"Id"`
	Name            string                    `json:"Name"`
	Version         string                    `json:"Version"`
	Runtime         string                    `json:"Runtime"`
	ProtocolVersion int32                     `json:"ProtocolVersion"`
	SdkVersion      string                    `json:"SdkVersion,omitempty"`
	Namespace       string                    `json:"Namespace"`
	Permissions     []string                  `json:"Permissions"`
	Listens         []string                  `json:"Listens,omitempty"`
	Schemas         []AppSchemaRef            `json:"Schemas"`
	Callables       []AppCallableDescriptor   `json:"Callables"`
	Events          []AppEventDescriptor      `json:"Events"`
	Projections     []AppProjectionDescriptor `json:"Projections"`
	Entrypoints     []AppEntrypoint           `json:"Entrypoints"`
	Dependencies    []AppDependency           `json:"Dependencies"`
	Bundles         []AppBundle               `json:"Bundles,omitempty"`
	AgentBinding    *AppAgentBinding          `json:"AgentBinding,omitempty"`
	Security        *AppSecurityPolicy        `json:"Security,omitempty"`
}

type AppProjectionDescriptor struct {
	ID            string `json:"Id"`
	PayloadSchema string `json:"PayloadSchema"`
	Permission    string `json:"Permission,omitempty"`
}

type AppSchemaRef struct {
	Name     string `json:"Name"`
	Hash     string `json:"Hash"`
	SchemaID int64  `json:"SchemaId,omitempty"`
}

type AppSecurityPolicy struct {
	AllowNativeAccess bool     `json:"AllowNativeAccess,omitempty"`
	AllowCapabilities []string `json:"AllowCapabilities,omitempty"`
	MaxInstructions   int64    `json:"MaxInstructions,omitempty"`
	MaxDurationMs     int64    `json:"MaxDurationMs,omitempty"`
	MaxHostCalls      int64    `json:"MaxHostCalls,omitempty"`
	MaxOutputBytes    int64    `json:"MaxOutputBytes,omitempty"`
}

type FreeAgentBinding struct {
	AllowCreate  bool     `json:"AllowCreate"`
	AllowSwitch  bool     `json:"AllowSwitch"`
	AllowMessage bool     `json:"AllowMessage"`
	AgentKinds   []string `json:"AgentKinds,omitempty"`
}

type PluginAgentBinding struct {
	Name         string   `json:"Name"`
	DisplayName  string   `json:"DisplayName,omitempty"`
	SystemPrompt string   `json:"SystemPrompt,omitempty"`
	Bundles      []string `json:"Bundles,omitempty"`
	Model        string   `json:"Model,omitempty"`
}
