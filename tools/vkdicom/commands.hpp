// Subcommands of vkdicom. Each takes the arguments after its name and returns the exit
// code: 0 found or done, 1 not found or failed, 2 usage error.
#pragma once

#include <string>

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

int CmdVr(int argc, char** argv);
int CmdUid(int argc, char** argv);
int CmdTag(int argc, char** argv);
int CmdCid(int argc, char** argv);

// Shared helpers of the subcommands.
bool IsHelp(const char* arg);
// Prints "vkdicom CMD: message" to stderr and returns code.
int Complain(const char* cmd, const std::string& message, int code);
