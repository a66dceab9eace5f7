// The process's CPU profiler behind "/debug/pprof/": a sampling profiler
// (gperftools' libprofiler: a SIGPROF timer records the stack of whatever
// thread is on the CPU, 100 times a second) whose output is the pprof file
// format, read with `google-pprof <executable> <file>`; and the lookup of
// program counters to function names that the pprof tool asks a live
// process for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::debug {

// "cpu profiling already in use": another capture is running (the process
// has one profiler).
extern const zarvo::base::Error& kErrProfilerBusy;

// Profiles the whole process for `duration`, or until `ctx` ends, and
// returns the profile file's bytes. Blocks the calling task meanwhile; one
// capture at a time.
zarvo::base::Result<std::string> CaptureCPUProfile(const wendrel::concurrency::ContextPtr& ctx,
                                                   std::chrono::milliseconds duration);

// Answers a symbol request: `addresses` is a list of hexadecimal program
// counters ("0x4a1b20+0x4a1c88") and the answer starts with the line
// "num_symbols: 1", then one line "<address> <function>" for every
// address that names a function of this process.
std::string LookupSymbols(std::string_view addresses);

}  // namespace quillnest::debug
