// Image and video generation for agents and plug-ins: adapters of the
// agent's generator seams and of the plug-in host's media generator over
// the media generation clients, installed once at the program's start.
#pragma once

namespace quillnest::actorset {

// Installs the adapters; calling it again replaces them with equal ones.
void InstallMediaGenerators();

}  // namespace quillnest::actorset
