// Where the running program and the loaded modules live on disk.
#pragma once

#include <string>

namespace dvb {

// Full path of the running program.
std::string ProgramPath();
// Full path of the module (program or shared library) that holds the given address.
std::string ModulePathOf(const void* addressInModule);
// Folder of a path, with a trailing separator ("" for a bare file name).
std::string FolderOf(const std::string& path);
// The path with its extension (the part after the last dot of the file name) replaced.
std::string ReplaceExtension(const std::string& path, const std::string& extension);
// True when name is a plain file name: not empty, no separator, not "." or "..".
bool IsPlainFileName(const std::string& name);

}  // namespace dvb
