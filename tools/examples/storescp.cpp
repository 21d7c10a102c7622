// vk-storescp: a storage SCP. Accepts Verification and the storage SOP classes, stores
// each object as a Part 10 file, and exits cleanly on SIGINT or SIGTERM.
#include "Acceptor.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads the storage options, starts a StoreServer with them and leaves the process to
// RunUntilSignal, whose result is the exit code. Usage only prints: main returns 2 after it, while
// the value helper has to leave through std::exit because a lambda cannot return from main. The
// rule on --out and --ignore is tested after the whole command line is read, so their order does
// not matter.
void Usage() {
  std::fprintf(stderr,
               "usage: vk-storescp [--bind ADDR] [--port N] [--aet AE] (--out DIR | --ignore) [--max-pdu N]\n"
               "                   [--ts UID,UID,...] [--promiscuous] [--max-associations N]\n"
               "                   [--require-called-aet] [--idle-timeout S] [--study-folders] [-v]\n"
               "  --study-folders  file each object under OUT/<Study Instance UID>/\n");
}

}  // namespace

int main(int argc, char** argv) {
  vkex::StoreOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i, so the argument it returns is not read again as an option. Call
    // it once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bind") o.bind = value();
    else if (a == "--port") o.port = uint16_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--aet") o.aet = value();
    else if (a == "--out") o.outDir = value();
    else if (a == "--ignore") o.ignore = true;
    else if (a == "--max-pdu") o.maxPdu = uint32_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--ts") {
      const std::string list = value();
      size_t start = 0;
      // The <= admits one more pass after a trailing comma: "A," yields A, then an empty piece
      // that is dropped before the break.
      while (start <= list.size()) {
        const size_t end = list.find(',', start);
        const std::string uid = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!uid.empty()) o.tsOrder.push_back(uid);
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else if (a == "--promiscuous") o.promiscuous = true;
    else if (a == "--max-associations") o.maxAssociations = uint32_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--require-called-aet") o.requireCalledAet = true;
    else if (a == "--idle-timeout") o.idleTimeout = uint32_t(std::strtoul(value().c_str(), nullptr, 10));
    else if (a == "--study-folders") o.studyFolders = true;
    else if (a == "-v") o.verbose = true;
    else {
      Usage();
      return 2;
    }
  }
  // Objects need a folder unless they are to be ignored; giving both options passes this test.
  if (o.outDir.empty() && !o.ignore) {
    Usage();
    return 2;
  }
  vkex::StoreServer server(o);
  if (int r = server.Start()) {
    std::fprintf(stderr, "vk-storescp: cannot listen on %s:%u (%d)\n", o.bind.c_str(), unsigned(o.port), r);
    return 1;
  }
  if (o.verbose) std::fprintf(stderr, "listening on %s:%u\n", o.bind.c_str(), unsigned(o.port));
  return vkex::RunUntilSignal(server);
}
