// A reload (SIGHUP with --config): the command line and the file read and checked again, and
// what changed carried into the running run. A file that does not check is refused with one
// line, and nothing changes. Readers are matched by name: an unchanged one keeps its
// connection, a removed one is stopped and drained, an added one started, a changed one
// (address, port, antennas, TID) stopped, drained and started again under its index. The
// record output is always reopened (rotation), filters, locations and presence thresholds
// apply from the next read, and a changed broker connection is made again, its queue kept.
// What only a restart can change is named in the reload's line and left as it was.
#pragma once

#include <string>
#include <vector>

#include "gateway/run.h"
#include "logger/log_options.h"
#include "logger/service_notify.h"
#include "mqtt/mqtt_sink.h"
#include "presence/presence_run.h"

class Reload {
  public:
    // `arguments`: the command line as given (argv); `running`: what it gave at the start.
    // Neither part is owned; presence and mqtt may be null.
    Reload(std::vector<std::string> arguments, LogOptions running, Run& run, PresenceRun* presence,
           MqttSink* mqtt, ServiceNotifier& notifier);

    // On the loop's thread, between two polls.
    void operator()();

  private:
    void say(const std::string& line) { run_.control().say(line); }

    std::vector<std::string> arguments_;
    LogOptions running_;
    Run& run_;
    PresenceRun* presence_;
    MqttSink* mqtt_;
    ServiceNotifier& notifier_;
    std::vector<bool> active_;  // per reader index: part of the configuration in force
};

// The broker's password as a credential of the service manager: CREDENTIALS_DIRECTORY's
// mqtt-password, when neither --mqtt-password-file nor RFID_MQTT_PASSWORD gives one.
void useCredential(MqttOptions& mqtt);
