// vkdicom: the toolkit's command-line program, built on the public interface only.
#include "commands.hpp"

#include <VKDicom/VKDicom.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Picks the subcommand named by the first argument and hands it the rest of the command line. One
// table drives both the dispatch and the command list in the help text, so the two stay in step.
// The help and version options are tested before the table is searched, and the subcommand's
// return value becomes the exit code of the process.
struct Command {
  const char* name;
  int (*run)(int, char**);
  const char* summary;
};

// The order here is the order in the help text. A subcommand must have an entry to be reachable.
const Command kCommands[] = {
    {"dump", CmdDump, "print the element tree of files, or their DICOM JSON"},
    {"convert", CmdConvert, "write a file in another transfer syntax"},
    {"image", CmdImage, "write one frame of a file as PNG"},
    {"echo", CmdEcho, "send a C-ECHO to a peer and report what it accepted"},
    {"store", CmdStore, "send files to a peer, one C-STORE each over one association"},
    {"find", CmdFind, "send a C-FIND to a peer and print the matches"},
    {"listen", CmdListen, "a storage acceptor that files what it receives, one folder per study"},
    {"qrscp", CmdQrscp, "a query/retrieve acceptor over a folder of files"},
    {"vr", CmdVr, "show one value representation, or all in table order"},
    {"uid", CmdUid, "show one well-known UID, or all in table order"},
    {"tag", CmdTag, "show the dictionary entry of a tag (gggg,eeee) or a name"},
    {"cid", CmdCid, "show a built-in context group, or one coded concept of it"},
    {"demo", CmdDemo, "build, check and send a small study, all on this machine"},
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: vkdicom [--version | --help] COMMAND [ARGS...]\n\n"
               "Commands (each takes --help):\n");
  // Names are padded to eight columns to line up the summaries; a longer name would push its own
  // out of line.
  for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\nExit codes: 0 found or done; 1 not found or failed (not readable, not DICOM);\n"
               "2 usage error; 3 network or peer failure; 4 partial success (some inputs done).\n"
               "The look-ups (vr, uid, tag, cid) print one record per line, fields separated by tabs.\n");
}

}  // namespace

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// Returning the code lets a caller report and leave in one return statement.
int Complain(const char* cmd, const std::string& message, int code) {
  std::cerr << "vkdicom " << cmd << ": " << message << "\n";
  return code;
}

int main(int argc, char** argv) {
  // Without a command the usage text goes to stderr as an error, while a request for help gets it
  // on stdout with success.
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const char* first = argv[1];
  if (IsHelp(first)) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::printf("vkdicom %s\n", VK_VERSION_STRING);
    return kExitOk;
  }
  // The name must match exactly, including case. For "vkdicom tag 0010,0010" argc is 3, so the
  // subcommand gets a count of 1 and its argv[0] is "0010,0010", not a program name.
  for (const Command& c : kCommands)
    if (std::strcmp(first, c.name) == 0) return c.run(argc - 2, argv + 2);
  std::fprintf(stderr, "vkdicom: unknown command '%s'; see vkdicom --help\n", first);
  return kExitUsage;
}
