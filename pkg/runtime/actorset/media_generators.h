// Image and video generation for agents: adapters of the agent's generator
// seams over the media generation clients, installed once at the
// program's start.
#pragma once

namespace quillnest::actorset {

// Installs the adapters; calling it again replaces them with equal ones.
void InstallMediaGenerators();

}  // namespace quillnest::actorset
