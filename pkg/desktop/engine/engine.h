// The window engine (WebKitGTK with JavaScriptCore, and the speech voices
// and media libraries they bring) is loaded when the first window needs
// it, not when the program starts: a program that opens no window never
// maps it, which is about a quarter of its memory at rest.
//
// The program calls the engine through functions of the same names defined
// here, each of which finds the engine's own function once, on its first
// call. Load() must have succeeded before any of them is called; one called
// earlier ends the program with a message naming it, as a missing library
// would have at start.
#pragma once

#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::desktop::engine {

// The library loaded, by its soname.
inline constexpr std::string_view kLibrary = "libwebkit2gtk-4.1.so.0";
inline constexpr std::string_view kFmtLoadFailed = "desktop: the window engine could not be loaded: {}";

// Loads the engine once. Every call answers as the first did; safe from any
// thread.
zarvo::base::Status Load();

}  // namespace quillnest::desktop::engine
