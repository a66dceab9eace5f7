// The generation clients other code calls directly, on its own task and
// under its own deadline: the image front, the video front with the video
// providers' entries, and the generic media endpoint. They keep no state.
#pragma once

#include "pkg/actor/media/ark/ark.h"
#include "pkg/actor/media/core/params.h"
#include "pkg/actor/media/dashscope/dashscope.h"
#include "pkg/actor/media/endpoint/endpoint.h"
#include "pkg/actor/media/gemini/gemini.h"
#include "pkg/actor/media/image/image.h"
#include "pkg/actor/media/video/video.h"
