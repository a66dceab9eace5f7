package gen

import "encoding/json"

// PluginSdkRequest is one invocation as the SDK hands it to a handler.
type PluginSdkRequest struct {
	Payload json.RawMessage `json:"Payload"`
}

// PluginSdkResponse is a handler's answer as the SDK sends it back.
type PluginSdkResponse struct {
	Payload json.RawMessage `json:"Payload"`
}
