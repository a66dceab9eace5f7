// A native app as the code generator lays it out, for the build tests: it
// registers one plug-in whose "echo" answers with its request and whose
// "hello" greets.
package main

import sdk "github.com/quillnest/quillnest-plugin-sdk"

func init() {
	sdk.Register(&sdk.Plugin{
		Manifest: sdk.Manifest{ID: "notes", Name: "Notes", Version: "1.0.0"},
		OnLoad: func(c sdk.Context) error {
			c.RegisterCallable("echo", func(r sdk.Request) (sdk.Response, error) {
				return sdk.Response{Payload: r.Payload}, nil
			})
			c.RegisterCallable("hello", func(sdk.Request) (sdk.Response, error) {
				return sdk.Response{Payload: "hello from notes"}, nil
			})
			return nil
		},
	})
}
