/*
 * Opens the HTTP library at run time and fills one table of function pointers with it, once per
 * process. The table, the open library and the failure text are static, so later calls get the
 * same answer without loading again.
 */
#include "web/microhttpd_library.h"

#include <mutex>

#include "loop/shared_library.h"

const MicrohttpdLibrary* microhttpdLibrary(std::string& error) {
    static SharedLibrary library;
    static MicrohttpdLibrary functions{};
    static bool loaded = false;
    static std::string failure;
    static std::once_flag once;
    // The lambda captures nothing because everything it writes but `why` is static. A failed load
    // returns normally, so it counts as done and is not tried again.
    std::call_once(once, [] {
        MicrohttpdLibrary& f = functions;
        std::string why;
        // The chain stops at the first step that fails, so `why` tells of that step and later
        // pointers stay null.
        loaded =
            library.open("libmicrohttpd.so.12", why) &&
            library.bind(f.add_response_header, "MHD_add_response_header", why) &&
            library.bind(f.create_response_from_buffer, "MHD_create_response_from_buffer", why) &&
            library.bind(f.create_response_from_callback, "MHD_create_response_from_callback",
                         why) &&
            library.bind(f.destroy_response, "MHD_destroy_response", why) &&
            library.bind(f.get_connection_info, "MHD_get_connection_info", why) &&
            library.bind(f.get_connection_values, "MHD_get_connection_values", why) &&
            library.bind(f.get_daemon_info, "MHD_get_daemon_info", why) &&
            library.bind(f.get_timeout, "MHD_get_timeout", why) &&
            library.bind(f.is_feature_supported, "MHD_is_feature_supported", why) &&
            library.bind(f.lookup_connection_value, "MHD_lookup_connection_value", why) &&
            library.bind(f.queue_response, "MHD_queue_response", why) &&
            library.bind(f.resume_connection, "MHD_resume_connection", why) &&
            library.bind(f.run, "MHD_run", why) &&
            library.bind(f.start_daemon, "MHD_start_daemon", why) &&
            library.bind(f.stop_daemon, "MHD_stop_daemon", why) &&
            library.bind(f.suspend_connection, "MHD_suspend_connection", why);
        if (!loaded)
            failure = "http: cannot load libmicrohttpd (" + why + "); install libmicrohttpd12";
    });
    // The stored text is copied out on each failed call, not just the first; on success `error` is
    // left as it was.
    if (!loaded) error = failure;
    return loaded ? &functions : nullptr;
}
