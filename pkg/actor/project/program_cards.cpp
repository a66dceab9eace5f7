// The card hooks of the projects the program itself runs.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/actor/project/mounts/builtin_component_card.h"
#include "pkg/actor/project/mounts/outside_cards.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/wiki/wiki_seed.h"

namespace quillnest::project {

void UseProgramCards(Options& options, const std::string& data_dir) {
  options.cards.sources = [data_dir](std::string_view project_dir) {
    return std::vector<ExternalCardProviderPtr>{std::make_shared<PluginExternalCardProvider>(data_dir),
                                                std::make_shared<AgentExternalCardProvider>(data_dir),
                                                std::make_shared<ExternalSkillCardProvider>(std::string(project_dir)),
                                                std::make_shared<McpExternalCardProvider>()};
  };
  options.cards.builtin = [] { return std::make_shared<BuiltinComponentCardProvider>(); };
  options.cards.seed = SeedBuiltinCardStore;
}

}  // namespace quillnest::project
