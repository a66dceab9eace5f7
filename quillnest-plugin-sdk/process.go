package sdk

import (
	"io"
	"os"
)

// RunProcess loads the registered plug-in and runs until the host closes
// the plug-in's standard input, then unloads it.
func RunProcess() {
	if err := Load(); err != nil {
		Log(LogLevelError, "load: %v", err)
		os.Exit(1)
	}
	_, _ = io.Copy(io.Discard, os.Stdin)
	if err := Unload(); err != nil {
		Log(LogLevelError, "unload: %v", err)
	}
}
