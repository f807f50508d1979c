#include "cli/cli.h"

#include <iostream>

namespace tl::cli {

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args, std::cin, std::cout, std::cerr);
}

int Run(const std::vector<std::string>&, std::istream&, std::ostream&, std::ostream& err) {
  err << "not yet\n";
  return 1;
}

std::string UsageText() { return ""; }

}  // namespace tl::cli
