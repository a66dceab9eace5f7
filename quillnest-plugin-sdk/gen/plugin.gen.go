// Code generated from the program's record descriptions. DO NOT EDIT.

package gen

import "encoding/json"

type PluginAbi struct {
	Name            string   `json:"Name"`
	Version         int32    `json:"Version"`
	Encoding        string   `json:"Encoding"`
	InvokeSymbol    string   `json:"InvokeSymbol"`
	ContractVersion string   `json:"ContractVersion,omitempty"`
	Isolation       string   `json:"Isolation,omitempty"`
	TrustClass      string   `json:"TrustClass,omitempty"`
	Signer          string   `json:"Signer,omitempty"`
	Capabilities    []string `json:"Capabilities,omitempty"`
}

type PluginAbiInvokeEnvelope struct {
	Callable  string `json:"Callable"`
	Payload   []byte `json:"Payload"`
	RequestID string `json:"RequestID,omitempty"`
	SessionID string `json:"SessionID,omitempty"`
	CallSeq   int64  `json:"CallSeq,omitempty"`
}

// PluginSdkRequest is one invocation as the SDK hands it to a handler.
type PluginSdkRequest struct {
	Payload json.RawMessage `json:"Payload"`
}

// PluginSdkResponse is a handler's answer as the SDK sends it back.
type PluginSdkResponse struct {
	Payload json.RawMessage `json:"Payload"`
}
