// libmosquitto, opened the first time a run publishes instead of linked: with it comes
// OpenSSL, whose libraries would cost every run some 1.7 MB of resident memory, --mqtt or not.
// The functions the sink calls, and nothing else.
#pragma once

#include <mosquitto.h>

#include <string>

struct MosquittoLibrary {
    decltype(&::mosquitto_connack_string) connack_string;
    decltype(&::mosquitto_connect_async) connect_async;
    decltype(&::mosquitto_connect_callback_set) connect_callback_set;
    decltype(&::mosquitto_destroy) destroy;
    decltype(&::mosquitto_disconnect) disconnect;
    decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&::mosquitto_int_option) int_option;
    decltype(&::mosquitto_lib_init) lib_init;
    decltype(&::mosquitto_log_callback_set) log_callback_set;
    decltype(&::mosquitto_loop_misc) loop_misc;
    decltype(&::mosquitto_loop_read) loop_read;
    decltype(&::mosquitto_loop_write) loop_write;
    decltype(&::mosquitto_max_inflight_messages_set) max_inflight_messages_set;
    decltype(&::mosquitto_new) new_client;
    decltype(&::mosquitto_publish) publish;
    decltype(&::mosquitto_publish_callback_set) publish_callback_set;
    decltype(&::mosquitto_socket) socket;
    decltype(&::mosquitto_strerror) strerror;
    decltype(&::mosquitto_tls_insecure_set) tls_insecure_set;
    decltype(&::mosquitto_tls_set) tls_set;
    decltype(&::mosquitto_username_pw_set) username_pw_set;
    decltype(&::mosquitto_want_write) want_write;
    decltype(&::mosquitto_will_set) will_set;
};

// The library, opened and initialised the first time; nullptr with `error` (one line) when it
// cannot be loaded.
const MosquittoLibrary* mosquittoLibrary(std::string& error);
