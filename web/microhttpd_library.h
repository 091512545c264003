// libmicrohttpd, opened the first time a run serves HTTP instead of linked: with it comes
// GnuTLS, whose libraries would cost every run some 2.5 MB of resident memory, --http or not.
// The functions the server calls, and nothing else.
#pragma once

#include <microhttpd.h>

#include <string>

struct MicrohttpdLibrary {
    decltype(&::MHD_add_response_header) add_response_header;
    decltype(&::MHD_create_response_from_buffer) create_response_from_buffer;
    decltype(&::MHD_create_response_from_callback) create_response_from_callback;
    decltype(&::MHD_destroy_response) destroy_response;
    decltype(&::MHD_get_connection_info) get_connection_info;
    decltype(&::MHD_get_connection_values) get_connection_values;
    decltype(&::MHD_get_daemon_info) get_daemon_info;
    decltype(&::MHD_get_timeout) get_timeout;
    decltype(&::MHD_is_feature_supported) is_feature_supported;
    decltype(&::MHD_lookup_connection_value) lookup_connection_value;
    decltype(&::MHD_queue_response) queue_response;
    decltype(&::MHD_resume_connection) resume_connection;
    decltype(&::MHD_run) run;
    decltype(&::MHD_start_daemon) start_daemon;
    decltype(&::MHD_stop_daemon) stop_daemon;
    decltype(&::MHD_suspend_connection) suspend_connection;
};

// The library, opened the first time; nullptr with `error` (one line) when it cannot be.
const MicrohttpdLibrary* microhttpdLibrary(std::string& error);
