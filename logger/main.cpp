// rfid-log: every tag read from one or many readers into a file or a pipeline.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "gateway/gateway.h"
#include "logger/discover.h"
#include "logger/log_options.h"
#include "mqtt/mqtt_sink.h"
#include "presence/event_record.h"
#include "presence/presence_run.h"
#include "view/view.h"

int main(int argc, char** argv) {
    LogOptions options;
    const ParseOutcome parsed = parseLogOptions(argc, argv, options);
    if (!parsed.run) {
        std::cout << parsed.out << std::flush;
        std::cerr << parsed.err << std::flush;
        return parsed.status;
    }
    if (options.discover) {
        if (options.records.output.empty()) return runDiscover(options, std::cout, std::cerr);
        std::ofstream file(options.records.output, std::ios::app | std::ios::binary);
        if (!file) {
            std::cerr << "rfid-log: " << options.records.output << ": cannot be opened"
                      << std::endl;
            return 1;
        }
        return runDiscover(options, file, std::cerr);
    }
    if (options.view.enabled) {
        // The screen takes standard output, so records need --output when it is no terminal.
        if (::isatty(STDOUT_FILENO) != 1 && options.records.output.empty() &&
            !options.records.outputNone) {
            std::cerr << "rfid-log: --view draws on the terminal: standard output is no "
                         "terminal, so give --output FILE for the records (see --help)"
                      << std::endl;
            return 2;
        }
        // Standard output is the screen: records go only where --output says.
        if (options.records.output.empty()) options.records.outputNone = true;
    }
    Gateway gateway(options.run, options.records, options.filter, std::cerr);
    const std::vector<std::string> names = readerNames(options.run);
    // Before the broker's observer, so that the departures at the run's end reach it.
    std::unique_ptr<PresenceRun> presence;
    if (options.presence.enabled) {
        std::string why;
        presence = attachPresence(gateway, options.presence, names, options.records.format, why);
        if (!presence) {
            std::cerr << "rfid-log: " << why << " (see --help)" << std::endl;
            return 2;
        }
    }
    // The broker is asked first: a login or TLS fault ends the run before any reader starts.
    std::unique_ptr<MqttSink> mqtt;
    if (options.mqtt.enabled) {
        std::string error;
        mqtt = connectMqttSink(options.mqtt, names, options.run.quiet, options.run.connectTimeout,
                               std::cerr, error);
        if (!mqtt) {
            std::cerr << "rfid-log: " << error << std::endl;
            return 1;
        }
        gateway.addObserver(*mqtt);
        gateway.addParticipant(*mqtt);
        gateway.setMqttDropped([&] { return mqtt->dropped(); });
        mqtt->setLineWriter([&gateway](const std::string& line) { gateway.tell(line); });
        mqtt->setInterrupt([&gateway] { return gateway.signalFd(); },
                           [&gateway] { return gateway.endAtOnceWanted(); });
        if (presence) {
            presence->addListener([&mqtt](const PresenceEvent& event) {
                std::string json;
                appendEventJson(event, json);
                mqtt->publishEvent(event.location, json);
            });
        }
    }
    // Declared after the gateway so that it is gone, and the terminal given back, first.
    std::unique_ptr<LiveView> view;
    if (options.view.enabled) {
        std::string why;
        view = LiveView::open(
            options.view, names, [&gateway] { gateway.requestStop(); }, why);
        if (!view) {
            std::cerr << "rfid-log: " << why << std::endl;
            return 1;
        }
        gateway.setStatusLine(false);
        gateway.addObserver(*view);
        gateway.addParticipant(*view);
        if (mqtt) view->setDroppedSource([&mqtt] { return mqtt->dropped(); });
    }
    return gateway.run();
}
