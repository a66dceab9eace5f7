// The agent's media calls as one wing: image generation and recognition and
// video generation (image.h, video.h), each bound per call to the agent's
// clock, the pool references, the project's roots and the worktree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "wendrel/actor/context.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;      // pkg/actor/agent/core/agent_core.h
class PromptSeam;     // pkg/actor/agent/core/prompt_seam.h
class VideoCallHost;  // pkg/actor/agent/media/video.h

class MediaWing {
 public:
  MediaWing(AgentCore& core, PromptSeam& prompt) : core_(core), prompt_(prompt) {}

  // The handler of "image_generate", "image_recognize_agent" or
  // "video_generate"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // What "video_generate" reaches through this agent, bound to `ctx`.
  std::unique_ptr<VideoCallHost> VideoHost(const wendrel::actor::PureContextPtr& ctx);

 private:
  wendrel::actor::Handler ImageHandlerFor(std::string_view call_id);
  wendrel::actor::Handler VideoHandlerFor(std::string_view call_id);

  AgentCore& core_;
  PromptSeam& prompt_;
};

}  // namespace quillnest::agent
