// quarvel: the search tool. Today it offers the bridge's operations on the command line.
#include <iostream>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/bridge.h"
#include "app/cli.h"

int main(int argc, char** argv) {
  quarvel::app::Bridge bridge;
  quarvel::app::Api api;
  api.attach(bridge);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int code = quarvel::app::run_cli(bridge, args, std::cout, std::cerr);
  std::cout.flush();
  // A run that is still going (an interrupted follow) must not hold the process: its work is
  // committed in steps and the index stays consistent.
  std::_Exit(code);
}
