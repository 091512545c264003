// A shared library opened the first time a part needs it rather than linked: what an optional
// part uses (libcurl for --post, say) then costs a run that does not use it nothing, neither
// the memory its dependencies take once loaded nor their start-up work. Opened once and kept
// for the process's life: a library's own threads and exit handlers may outlive its user.
#pragma once

#include <string>

class SharedLibrary {
  public:
    // `soname` (libcurl.so.4) opened now, or already; false with `error` (the loader's text).
    bool open(const char* soname, std::string& error);

    // `function` set to the library's `name`; false with `error` when it has none.
    template <typename Function>
    bool bind(Function*& function, const char* name, std::string& error) {
        function = reinterpret_cast<Function*>(symbol(name, error));
        return function != nullptr;
    }

  private:
    void* symbol(const char* name, std::string& error);

    void* handle_ = nullptr;
};
