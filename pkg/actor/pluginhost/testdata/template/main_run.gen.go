//go:build !cgo

// The process entry of a child-process build; a shared-library build has
// the export shim's instead.
package main

import sdk "github.com/quillnest/quillnest-plugin-sdk"

func main() { sdk.RunProcess() }
