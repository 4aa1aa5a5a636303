// quarvel: the search tool. It offers the bridge's operations on the command line, and with
// --serve the page and its operations to a browser on this machine.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/bridge.h"
#include "app/cli.h"
#include "app/http_transport.h"
#include "platform/paths.h"

namespace {

quarvel::app::HttpTransport* serving = nullptr;

// `quarvel --serve [--port N]`: serves until interrupted.
int serve(const quarvel::app::Bridge& bridge, const std::vector<std::string>& args) {
  int port = 0;
  if (args.size() == 3 && args[1] == "--port") {
    port = std::atoi(args[2].c_str());
  } else if (args.size() != 1) {
    std::cerr << "quarvel --serve [--port 番号] の形で書いてください\n";
    return 2;
  }
  quarvel::app::HttpTransport transport(bridge, quarvel::platform::data_folder() / "quarvel.html");
  try {
    transport.bind(port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  serving = &transport;
  std::signal(SIGINT, [](int) { serving->stop(); });
  std::signal(SIGTERM, [](int) { serving->stop(); });
  // The address carries the secret token: it goes to the terminal only, never to the log.
  std::cout << "ブラウザで開いてください: " << transport.address() << std::endl;
  transport.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::app::Bridge bridge;
  quarvel::app::Api api;
  api.attach(bridge);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = !args.empty() && args[0] == "--serve" ? serve(bridge, args)
                                                         : quarvel::app::run_cli(bridge, args, std::cout, std::cerr);
  std::cout.flush();
  // A run that is still going (an interrupted follow) must not hold the process: its work is
  // committed in steps and the index stays consistent.
  std::_Exit(code);
}
