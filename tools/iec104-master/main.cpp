// iec104-master: an IEC 60870-5-104 master on the command line. See Usage() for the steps.
#include <iostream>
#include <string>
#include <vector>

#include "master.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << relay::master104::Usage();
    return 0;
  }
  return relay::master104::RunMain(args, std::cout, std::cerr);
}
