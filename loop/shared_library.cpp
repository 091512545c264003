/*
 * Wraps dlopen and dlsym: open() has to succeed before symbol() can find anything, and failures
 * come back as text.
 */
#include "loop/shared_library.h"

#include <dlfcn.h>

bool SharedLibrary::open(const char* soname, std::string& error) {
    if (handle_ != nullptr) return true;
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : std::string("cannot load ") + soname;
    }
    return handle_ != nullptr;
}

void* SharedLibrary::symbol(const char* name, std::string& error) {
    ::dlerror();
    void* address = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
    if (address == nullptr) {
        const char* why = ::dlerror();
        // dlerror() has nothing to report when the library was never opened, hence the fallback.
        error = why != nullptr ? why : std::string("no ") + name;
    }
    return address;
}
