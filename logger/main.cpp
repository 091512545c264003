// rfid-log: every tag read from one or many readers into a file or a pipeline.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "gateway/run.h"
#include "logger/discover.h"
#include "logger/log_options.h"
#include "mqtt/mqtt_sink.h"
#include "presence/event_record.h"
#include "presence/presence_run.h"
#include "view/view.h"
#include "web/web_sink.h"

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

    // The parts in the order they hear the run: presence before the broker, so that the
    // departures at the run's end reach it; the view last, so that it shows what the others did.
    Run run(options.run, options.records, options.filter, std::cerr);
    const std::vector<std::string> names = run.readerNames();
    PresenceRun* presence = nullptr;
    if (options.presence.enabled) {
        std::string why;
        run.replaceReadRecords();
        auto made =
            makePresenceRun(options.presence, names, options.records.format, run.output(), why);
        if (!made) {
            std::cerr << "rfid-log: " << why << " (see --help)" << std::endl;
            return 2;
        }
        presence = &run.add(std::move(made));
    }
    // The broker is asked first: a login or TLS fault ends the run before any reader starts.
    MqttSink* mqtt = nullptr;
    if (options.mqtt.enabled) {
        std::string error;
        auto connected = connectMqttSink(options.mqtt, names, options.run.quiet,
                                         options.run.connectTimeout, std::cerr, error);
        if (!connected) {
            std::cerr << "rfid-log: " << error << std::endl;
            return 1;
        }
        mqtt = &run.add(std::move(connected));
        mqtt->setControl(run.control());
        if (presence != nullptr) {
            presence->addListener([mqtt](const PresenceEvent& event) {
                std::string json;
                appendEventJson(event, json);
                mqtt->publishEvent(event.location, json);
            });
        }
    }
    // Listening before any reader starts, so that a taken port ends the run at once.
    if (options.web.enabled) {
        std::string error;
        auto opened = WebSink::open(options.web, run.gateway(), run.tags(), error);
        if (!opened) {
            std::cerr << "rfid-log: " << error << std::endl;
            return 1;
        }
        WebSink* web = &run.add(std::move(opened));
        if (!options.run.quiet) {
            std::cerr << "http: serving " << (options.web.certFile.empty() ? "http" : "https")
                      << "://" << httpHost(options.web) << ":" << web->port() << "/" << std::endl;
        }
        if (presence != nullptr) {
            web->setPlaces(*presence);
            presence->addListener([web](const PresenceEvent& event) {
                std::string json;
                appendEventJson(event, json);
                web->publishEvent(event.epc, json);
            });
        }
    }
    if (options.view.enabled) {
        std::string why;
        auto view = LiveView::open(options.view, names, run.control(), why);
        if (!view) {
            std::cerr << "rfid-log: " << why << std::endl;
            return 1;
        }
        run.setStatusLine(false);
        if (mqtt != nullptr) view->setDroppedSource([mqtt] { return mqtt->dropped(); });
        run.add(std::move(view));
    }
    return run.run();
}
