// A shared library loaded at run time, for the installer's hook library.
#pragma once

#include <string>

namespace lumo::platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary() { Close(); }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads the library at `path` with its symbols resolved now; false with
    // *error set to the loader's message when it cannot be loaded.
    bool Open(const std::string& path, std::string* error);
    // The address of an exported symbol, nullptr when the library has none
    // of that name or is not open.
    void* Symbol(const char* name) const;
    // The handle the loader gave, the library's own module handle.
    void* handle() const { return handle_; }
    void Close();

private:
    void* handle_ = nullptr;
};

}  // namespace lumo::platform
