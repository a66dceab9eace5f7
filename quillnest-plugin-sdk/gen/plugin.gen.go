// Code generated from the program's record descriptions. DO NOT EDIT.
// Regenerate with QN_UPDATE_SDK_GEN=1 and the hostproto tests.

package gen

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
	RequestID string `json:"RequestId,omitempty"`
	SessionID string `json:"SessionId,omitempty"`
	CallSeq   int64  `json:"CallSeq,omitempty"`
}
