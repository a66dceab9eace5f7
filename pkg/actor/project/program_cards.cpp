// The card hooks of the projects the program itself runs.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/actor/project/mounts/builtin_component_card.h"
#include "pkg/actor/project/mounts/outside_cards.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/wiki/wiki_seed.h"

namespace quillnest::project {

namespace {

// The program's own card sources and seeding.
class ProgramCards final : public CardHooks {
 public:
  explicit ProgramCards(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  std::vector<ExternalCardProviderPtr> Sources(std::string_view project_dir) override {
    return {std::make_shared<PluginExternalCardProvider>(data_dir_),
            std::make_shared<AgentExternalCardProvider>(data_dir_),
            std::make_shared<ExternalSkillCardProvider>(std::string(project_dir)),
            std::make_shared<McpExternalCardProvider>()};
  }
  ExternalCardProviderPtr Builtin() override { return std::make_shared<BuiltinComponentCardProvider>(); }
  void Seed(cards::CardStore& store, bool system_meta_project) override {
    SeedBuiltinCardStore(store, system_meta_project);
  }

 private:
  const std::string data_dir_;
};

}  // namespace

void UseProgramCards(Options& options, const std::string& data_dir) {
  options.cards = std::make_shared<ProgramCards>(data_dir);
}

}  // namespace quillnest::project
