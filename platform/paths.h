// Where the programs find their files.
//
// LUMO_ROOT (empty in production) prefixes the system directories, so that
// tests run a whole installation inside a temporary directory:
//   $LUMO_ROOT/etc/lumo          the registry store and the service records
//   $LUMO_ROOT/run/lumo          pid files of services run by the supervisor
// Files that live "beside the program" (logs, the server's database, the
// distributed program copies) are in the program's own directory, or in
// LUMO_DATA_DIR when that is set.
#pragma once

#include <string>

namespace lumo::platform {

// The suffix of program file names: none on Linux. Kept as one constant so
// that every name built from a program name ("new" + name, say) agrees.
constexpr const char* kProgramSuffix = "";

std::string LumoRoot();
std::string RegistryRoot();
std::string RunDir();
std::string ServicesDir();
// Directory of the running program, from /proc/self/exe.
std::string ProgramDir();
// Full path of the running program.
std::string ProgramPath();
// Directory for the files beside the program.
std::string DataDir();
// a + "/" + b, without doubling the slash.
std::string JoinPath(const std::string& a, const std::string& b);
// Creates a directory and its parents; true when it exists afterwards.
bool MakeDirs(const std::string& path);
// gethostname, cut to `maxChars` characters.
std::string ComputerName(size_t maxChars);

}  // namespace lumo::platform
