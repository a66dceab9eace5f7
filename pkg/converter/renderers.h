// The program's start-up registration of every reply renderer.
#pragma once

namespace quillnest::converter {

// Registers the eleven renderers, in this order: glob, grep, read and
// remove; project status and diff, workspace status and diff, the review
// summary and file content, the log query. The first call registers, later
// calls do nothing, so the program's start and tests may both call it.
void RegisterRenderers();

}  // namespace quillnest::converter
