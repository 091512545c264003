// The broker link as plain values. The command line and the configuration file fill them,
// nothing here knows either.
#pragma once

#include <cstdint>
#include <string>

struct MqttOptions {
    bool enabled = false;
    bool tls = false;  // mqtts://
    std::string host;
    std::uint16_t port = 1883;  // 8883 for mqtts:// unless given
    std::string prefix = "rfid";
    int qos = 1;           // reads and events; statuses always go at QoS 1
    std::string clientId;  // default rfid-log-HOSTNAME-PID, filled in by the parser
    int batchMs = 250;     // 0: one message per read
    bool noReads = false;
    std::uint64_t queueLimit = 1000000;
    std::string user;
    std::string passwordFile;  // the password itself never comes from the command line
    std::string caFile, certFile, keyFile;
};
