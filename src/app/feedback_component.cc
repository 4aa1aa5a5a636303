#include "app/feedback_component.h"

#include "app/api.h"
#include "app/help_api.h"
#include "feedback/feedback.h"

namespace quarvel::app {
namespace {

class Component : public FeedbackComponent {
 public:
  void setup(const std::string& app, const std::string& version, const std::string& screen,
             const std::vector<std::pair<std::string, std::string>>& extra) override {
    fb_.setup(app, version, screen, extra);
  }
  json info() override { return fb_.info(); }
  json capture(const std::string& mode) override { return fb_.capture(mode); }
  json send(const json& payload) override { return fb_.send(payload); }
  std::filesystem::path config_path() override { return fb_.config_path(); }
  feedback::Feedback& inner() { return fb_; }

 private:
  feedback::Feedback fb_;
};

// One component for the life of the process: it keeps what `setup` told it.
Component& component() {
  static Component c;
  return c;
}

}  // namespace

void use_feedback_component() {
  provide_feedback([]() -> FeedbackComponent& { return component(); });
}

int feedback_diag(const std::vector<std::string>& args, std::ostream& out) {
  // Named as the page names it, so that the diagnosis shows the folders a report really uses.
  component().setup(std::string(APP_NAME), std::string(APP_VERSION), "", {});
  return feedback::diag_main(component().inner(), args, out);
}

}  // namespace quarvel::app
