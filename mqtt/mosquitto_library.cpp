/*
 * Loads libmosquitto on the first call and fills one table with the addresses of its functions.
 * The outcome is kept in statics for the whole process: later calls return the same table or the
 * same error, and a failed load is not tried again.
 */
#include "mqtt/mosquitto_library.h"

#include <mutex>

#include "loop/shared_library.h"

const MosquittoLibrary* mosquittoLibrary(std::string& error) {
    static SharedLibrary library;
    static MosquittoLibrary functions{};
    static bool loaded = false;
    static std::string failure;
    static std::once_flag once;
    // Callers on other threads wait here until the first has finished, so loaded, functions and
    // failure are settled before they are read below.
    std::call_once(once, [] {
        MosquittoLibrary& f = functions;
        std::string why;
        // The chain stops at the first failure, so why holds the text of that one. A single
        // missing function fails the whole load, and a caller that gets the table can use each
        // pointer without a null check.
        loaded =
            library.open("libmosquitto.so.1", why) &&
            library.bind(f.connack_string, "mosquitto_connack_string", why) &&
            library.bind(f.connect_async, "mosquitto_connect_async", why) &&
            library.bind(f.connect_callback_set, "mosquitto_connect_callback_set", why) &&
            library.bind(f.destroy, "mosquitto_destroy", why) &&
            library.bind(f.disconnect, "mosquitto_disconnect", why) &&
            library.bind(f.disconnect_callback_set, "mosquitto_disconnect_callback_set", why) &&
            library.bind(f.int_option, "mosquitto_int_option", why) &&
            library.bind(f.lib_init, "mosquitto_lib_init", why) &&
            library.bind(f.log_callback_set, "mosquitto_log_callback_set", why) &&
            library.bind(f.loop_misc, "mosquitto_loop_misc", why) &&
            library.bind(f.loop_read, "mosquitto_loop_read", why) &&
            library.bind(f.loop_write, "mosquitto_loop_write", why) &&
            library.bind(f.max_inflight_messages_set, "mosquitto_max_inflight_messages_set", why) &&
            library.bind(f.new_client, "mosquitto_new", why) &&
            library.bind(f.publish, "mosquitto_publish", why) &&
            library.bind(f.publish_callback_set, "mosquitto_publish_callback_set", why) &&
            library.bind(f.socket, "mosquitto_socket", why) &&
            library.bind(f.strerror, "mosquitto_strerror", why) &&
            library.bind(f.tls_insecure_set, "mosquitto_tls_insecure_set", why) &&
            library.bind(f.tls_set, "mosquitto_tls_set", why) &&
            library.bind(f.username_pw_set, "mosquitto_username_pw_set", why) &&
            library.bind(f.want_write, "mosquitto_want_write", why) &&
            library.bind(f.will_set, "mosquitto_will_set", why);
        if (loaded) {
            // The library must be initialised before its other functions are used; inside
            // call_once this happens once, before the table is handed out.
            functions.lib_init();
        } else {
            failure = "mqtt: cannot load libmosquitto (" + why + "); install libmosquitto1";
        }
    });
    // Copied on each call, not only the first, so that later callers also learn the reason; on
    // success error is left as it was.
    if (!loaded) error = failure;
    return loaded ? &functions : nullptr;
}
