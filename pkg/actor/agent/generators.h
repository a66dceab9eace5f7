// The seams through which the program, at its start, installs image and
// video generation for every agent (`SetImageGenerator`,
// `SetVideoGenerator`), for code outside the agent's folder.
#pragma once

#include "pkg/actor/agent/media/image.h"
#include "pkg/actor/agent/media/video.h"
