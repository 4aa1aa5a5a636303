// quarvel: the search tool. Without arguments it opens its window (or, without a display, offers
// the page to a browser on this machine); with --serve it offers the page to a browser; any other
// arguments are a command of the command line.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "app/bridge.h"
#include "app/cli.h"
#include "app/feedback_component.h"
#include "app/help_api.h"
#include "app/http_transport.h"
#include "app/page_window.h"
#include "app/startup.h"
#include "common/failure.h"
#include "common/unicode.h"
#include "index/indexer.h"
#include "platform/browser.h"
#include "platform/paths.h"
#include "platform/window.h"
#include "settings/log.h"

namespace {

using namespace quarvel;

app::HttpTransport* serving = nullptr;

// `quarvel --serve [--port N]`: serves until interrupted, with the periodic update beside it.
int serve(const app::Bridge& bridge, const std::vector<std::string>& args) {
  int port = 0;
  if (args.size() == 3 && args[1] == "--port") {
    const std::optional<int> chosen = app::parse_port(args[2]);
    if (!chosen) {
      std::cerr << "ポート番号は 1 から 65535 までの整数で書いてください\n"
                << "quarvel --serve [--port 番号] の形で書いてください\n";
      return 2;
    }
    port = *chosen;
  } else if (args.size() != 1) {
    std::cerr << "quarvel --serve [--port 番号] の形で書いてください\n";
    return 2;
  }
  const std::filesystem::path page = app::find_html();
  app::set_html_path(page);
  app::seed_faq();
  std::optional<app::HttpTransport> transport;
  try {
    transport.emplace(bridge, page);
  } catch (const Failure& f) {
    // Without its module there is no page to offer; everything else still works.
    std::cerr << f.what() << "\n";
    return 1;
  }
  try {
    transport->bind(port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  serving = &*transport;
  std::signal(SIGINT, [](int) { serving->stop(); });
  std::signal(SIGTERM, [](int) { serving->stop(); });
  std::thread([] { app::auto_update_loop([](double) { return true; }); }).detach();
  settings::log(app::start_line(page) + " serve");
  // The address carries the secret token: it goes to the terminal only, never to the log.
  std::cout << "ブラウザで開いてください: " << transport->address() << std::endl;
  transport->run();
  quarvel::index::INDEXER.cancel();
  return 0;
}

// Plain `quarvel`: the window (the page in a browser where the build has no web view of its own),
// or the page served to a browser when there is no display.
int start(app::Bridge& bridge, app::Api& api) {
  if (!platform::display_available()) {
    std::cout << "画面（ディスプレイ）が見つからないので、ブラウザで使う形で始めます。" << std::endl;
    return serve(bridge, {"--serve"});
  }
  if (!platform::has_web_view()) return app::run_page_window(bridge, api);
  return app::run_window(bridge, api);
}

// A failure that escaped start-up: written to the log in full and shown to the user.
void report_fatal(const std::exception& e) {
  std::string report = app::failure_text(e);
  if (const auto* f = dynamic_cast<const Failure*>(&e); f && !f->detail().empty()) report += "\n" + f->detail();
  settings::log("[fatal] 起動できません: " + report);
  if (!platform::message_box(std::string(app::APP_NAME) + " — 起動できません", app::report_tail(report, 1500))) {
    std::cerr << report << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  app::Bridge bridge;
  app::Api api;
  api.attach(bridge);
  app::use_feedback_component();
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  int code = 0;
  try {
    if (args.empty()) {
      code = start(bridge, api);
    } else if (args[0] == "--feedback-diag") {
      code = app::feedback_diag(args, std::cout);
    } else if (args[0] == "--serve") {
      code = serve(bridge, args);
    } else {
      // Hit terms are coloured on a terminal unless the user asked for no colour (NO_COLOR).
      const std::optional<std::string> no_color = platform::env_value("NO_COLOR");
      const bool color = isatty(STDOUT_FILENO) && (!no_color || no_color->empty());
      code = app::run_cli(bridge, args, std::cout, std::cerr, color);
    }
  } catch (const std::exception& e) {
    report_fatal(e);
    code = 1;
  }
  std::cout.flush();
  // Helper threads and a run that is still stopping must not hold the process: the index commits
  // in steps and stays consistent.
  std::_Exit(code);
}
