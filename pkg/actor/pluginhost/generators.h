// The media generators behind plug-ins' "image.generate" and
// "video.generate": the program installs its media clients at its start;
// without them both calls fail with "media generator unavailable".
#pragma once

#include "pkg/actor/pluginhost/services/media.h"

namespace quillnest::pluginhost {

using services::GeneratedMedia;
using services::MediaGenerator;
using services::MediaGenParams;
using services::MediaRoute;

// Replaces the installed generator (null removes it). Safe from any thread.
inline void SetMediaGenerator(MediaGenerator generator) { services::SetMediaGenerator(std::move(generator)); }
// One generation through the installed generator.
inline zarvo::base::Result<GeneratedMedia> GenerateMedia(const wendrel::concurrency::ContextPtr& ctx, MediaRoute route,
                                                         const MediaGenParams& params) {
  return services::GenerateMedia(ctx, route, params);
}

}  // namespace quillnest::pluginhost
