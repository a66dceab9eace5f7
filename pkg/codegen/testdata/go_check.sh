#!/bin/sh
# Builds and vets Go modules offline (with -t also runs their tests): no
# module proxy, no workspace, no cgo, and the toolchain's caches in one
# temporary folder of their own, removed afterwards.
#   go_check.sh [-t] <module folder>...
set -eu
run_tests=
if [ "${1:-}" = -t ]; then run_tests=1; shift; fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export GOCACHE="$tmp/cache" GOPATH="$tmp/gopath" GOWORK=off GOPROXY=off GOFLAGS=-mod=mod CGO_ENABLED=0 GOTOOLCHAIN=local
for dir in "$@"; do
  (
    cd "$dir"
    go build ./...
    go vet ./...
    if [ -n "$run_tests" ]; then go test -count=1 ./...; fi
  )
done
