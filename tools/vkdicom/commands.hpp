// Subcommands of vkdicom. Each takes the arguments after its name and returns the exit
// code: 0 found or done, 1 not found or failed (not readable, not DICOM), 2 usage error,
// 3 network or peer failure, 4 partial success (some inputs done, some not).
#pragma once

#include <string>

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNetwork = 3, kExitPartial = 4 };

int CmdVr(int argc, char** argv);
int CmdUid(int argc, char** argv);
int CmdTag(int argc, char** argv);
int CmdCid(int argc, char** argv);
int CmdDump(int argc, char** argv);
int CmdConvert(int argc, char** argv);
int CmdImage(int argc, char** argv);
int CmdEcho(int argc, char** argv);
int CmdStore(int argc, char** argv);
int CmdListen(int argc, char** argv);
int CmdFind(int argc, char** argv);
int CmdQrscp(int argc, char** argv);
int CmdDemo(int argc, char** argv);

// Shared helpers of the subcommands.
bool IsHelp(const char* arg);
// Prints "vkdicom CMD: message" to stderr and returns code.
int Complain(const char* cmd, const std::string& message, int code);
