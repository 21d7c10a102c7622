// Runs a program with arguments and captures its exit code and output.
#pragma once

#include <string>
#include <vector>

namespace vktest {

struct RunResult {
  int exitCode = -1;  // -1 when the program could not be started or was killed
  std::string out;
  std::string err;
};

RunResult Run(const std::string& program, const std::vector<std::string>& args);

// The vkdicom program of this build.
inline std::string VkdicomPath() { return std::string(VK_BIN_DIR) + "/vkdicom"; }

}  // namespace vktest
