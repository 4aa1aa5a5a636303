#include "app/faq_host.h"

#include "app/api.h"
#include "faq/faq_api.h"
#include "faq/markdown.h"
#include "faq/store.h"
#include "platform/paths.h"
#include "settings/log.h"

namespace quarvel::app {
namespace {

class BuiltinFaq : public FaqComponent {
 public:
  void attach(Bridge& bridge) override {
    set_up();
    for (auto& [name, op] : api_.operations()) bridge.add(name, std::move(op));
  }

  void set_dialogs(faq::OpenDialog open, faq::SaveDialog save) override {
    api_.set_dialogs(std::move(open), std::move(save));
  }

  void seed_if_new() override {
    set_up();
    faq::seed_if_new();
  }

 private:
  // Repeated set-ups only refresh the folders, which follow QUARVEL_HOME.
  static void set_up() {
    faq::SetupArgs args;
    args.app = std::string(APP_NAME);
    args.version = std::string(APP_VERSION);
    args.here = platform::program_folder();
    // With QUARVEL_HOME pointing the program folder elsewhere and no data folder there, the
    // shipped data files beside the executable serve, as they do for the page.
    const std::filesystem::path data = platform::data_folder();
    args.bundle = data != args.here
                      ? data
                      : platform::data_folder_beside(platform::executable_path().parent_path());
    args.log = [](const std::string& line) { settings::log(line); };
    faq::setup(args);
  }

  faq::FaqApi api_;
};

}  // namespace

FaqComponent& builtin_faq() {
  static BuiltinFaq faq;
  return faq;
}

}  // namespace quarvel::app
