#!/bin/sh
# Builds, vets and (where it has tests) tests a Go module offline: no module
# proxy, no workspace, no cgo, and the toolchain's caches in a temporary
# folder of their own, removed afterwards.
#   go_check.sh <module folder> [test]
set -eu
dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export GOCACHE="$tmp/cache" GOPATH="$tmp/gopath" GOWORK=off GOPROXY=off GOFLAGS=-mod=mod CGO_ENABLED=0 GOTOOLCHAIN=local
cd "$dir"
go build ./...
go vet ./...
if [ "${2:-}" = test ]; then go test -count=1 ./...; fi
