// Path services of the byte streams: the target of a replacing save, temporary folders
// and names.
#pragma once

#include <VKDicom/VKDicomTypes.h>

#include <string>
#include <sys/types.h>

namespace vkd {

// The file a save to pszPath replaces: symlinks are followed (dangling ones too), so the
// link stays and its destination is written. out is absolute; its final component may
// not exist yet. FALSE with errno set when a folder on the way cannot be resolved.
bool ResolveTarget(const char* pszPath, std::string& out);

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);

// pszFolder when given and not empty, else TMPDIR when set and not empty, else P_tmpdir.
std::string TemporaryFolder(const char* pszFolder);

// The process's umask, read without changing it.
mode_t CurrentUmask();

// Six random characters of [A-Za-z0-9] for temporary names made without mkostemp.
void RandomSuffix(char out[6]);

}  // namespace vkd
