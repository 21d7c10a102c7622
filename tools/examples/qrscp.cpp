// vk-qrscp: a query/retrieve SCP over the DICOM files of a folder.
#include "QueryRetrieve.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

// Collects the options into a QrOptions, builds a QrServer on them and hands control to
// RunUntilSignal, whose result becomes the exit code. Wrong usage returns 2 before a server
// exists, and a Start that gives anything but 0 returns 1.
int main(int argc, char** argv) {
  vkex::QrOptions o;
  auto usage = [] {
    std::fprintf(stderr, "usage: vk-qrscp [--bind ADDR] [--port N] [--aet AE] --db DIR [--dest AE=HOST:PORT]... "
                         "[--max-pdu N] [-v]\n");
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A value option that comes last fails its bValue test, falls through the chain and ends in
    // usage().
    const bool bValue = i + 1 < argc;
    if (a == "--bind" && bValue) o.bind = argv[++i];
    else if (a == "--port" && bValue) o.port = uint16_t(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--aet" && bValue) o.aet = argv[++i];
    else if (a == "--db" && bValue) o.db = argv[++i];
    else if (a == "--max-pdu" && bValue) o.maxPdu = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--dest" && bValue) {
      const std::string d = argv[++i];
      // For A=host:104, eq is 1 and colon is 6, which gives title A, host "host" and port 104. A
      // repeated title replaces the earlier destination.
      const size_t eq = d.find('='), colon = d.rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) return usage();
      o.dests[d.substr(0, eq)] = {d.substr(eq + 1, colon - eq - 1),
                                  uint16_t(std::strtoul(d.substr(colon + 1).c_str(), nullptr, 10))};
    } else if (a == "-v") o.verbose = true;
    else return usage();
  }
  if (o.db.empty()) return usage();
  vkex::QrServer server(o);
  if (int r = server.Start()) {
    std::fprintf(stderr, "vk-qrscp: cannot listen on %s:%u (%d)\n", o.bind.c_str(), unsigned(o.port), r);
    return 1;
  }
  return vkex::RunUntilSignal(server);
}
