/*
 * Opens libcurl at run time and fills one table of function pointers from it. The first call does
 * the work and keeps its outcome in function-local statics; later calls return the same table, or
 * the same error text, without trying again.
 */
#include "post/curl_library.h"

#include <mutex>

#include "loop/shared_library.h"

const CurlLibrary* curlLibrary(std::string& error) {
    static SharedLibrary library;
    static CurlLibrary functions{};
    static bool loaded = false;
    static std::string failure;
    static std::once_flag once;
    // Concurrent first callers block here until one of them has finished, so none sees a
    // half-filled table.
    std::call_once(once, [] {
        CurlLibrary& f = functions;
        std::string why;
        // The chain stops at the first step that fails, which may leave the table partly filled;
        // it is handed out only when every name was bound.
        loaded = library.open("libcurl.so.4", why) &&
                 library.bind(f.global_init, "curl_global_init", why) &&
                 library.bind(f.version_info, "curl_version_info", why) &&
                 library.bind(f.url, "curl_url", why) &&
                 library.bind(f.url_get, "curl_url_get", why) &&
                 library.bind(f.url_set, "curl_url_set", why) &&
                 library.bind(f.url_cleanup, "curl_url_cleanup", why) &&
                 library.bind(f.free, "curl_free", why) &&
                 library.bind(f.easy_init, "curl_easy_init", why) &&
                 library.bind(f.easy_setopt, "curl_easy_setopt", why) &&
                 library.bind(f.easy_getinfo, "curl_easy_getinfo", why) &&
                 library.bind(f.easy_strerror, "curl_easy_strerror", why) &&
                 library.bind(f.easy_cleanup, "curl_easy_cleanup", why) &&
                 library.bind(f.multi_init, "curl_multi_init", why) &&
                 library.bind(f.multi_setopt, "curl_multi_setopt", why) &&
                 library.bind(f.multi_add_handle, "curl_multi_add_handle", why) &&
                 library.bind(f.multi_remove_handle, "curl_multi_remove_handle", why) &&
                 library.bind(f.multi_info_read, "curl_multi_info_read", why) &&
                 library.bind(f.multi_socket_action, "curl_multi_socket_action", why) &&
                 library.bind(f.multi_cleanup, "curl_multi_cleanup", why) &&
                 library.bind(f.slist_append, "curl_slist_append", why) &&
                 library.bind(f.slist_free_all, "curl_slist_free_all", why);
        if (loaded) {
            // libcurl wants its global set-up before other use, so it runs here, before a caller
            // can hold the table.
            functions.global_init(CURL_GLOBAL_DEFAULT);
        } else {
            failure = "post: cannot load libcurl (" + why + "); install libcurl4";
        }
    });
    // On success the caller's string is left untouched.
    if (!loaded) error = failure;
    return loaded ? &functions : nullptr;
}
