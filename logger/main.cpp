// rfid-log: every tag read from one or many readers into a file or a pipeline.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "gateway/run.h"
#include "logger/discover.h"
#include "logger/journal_stream.h"
#include "logger/log_options.h"
#include "logger/reload.h"
#include "logger/service_notify.h"
#include "mqtt/mqtt_sink.h"
#include "post/post_sink.h"
#include "presence/event_record.h"
#include "presence/presence_run.h"
#include "state/state_file.h"
#include "view/view.h"
#include "web/web_sink.h"

namespace {

// An event as the broker and the POST receiver take it; with --gs1 (`identities`) carrying its
// tag's identity.
std::string eventJson(const PresenceEvent& event, const TagIdentities* identities) {
    std::string json;
    const Gs1Texts gs1 = identities ? identities->find(event.tag) : Gs1Texts{};
    appendEventJson(event, json, identities ? &gs1 : nullptr);
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the first line: every line on standard error carries its priority then.
    std::unique_ptr<JournalPrefixes> journal;
    if (isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))) {
        journal = std::make_unique<JournalPrefixes>(std::cerr);
    }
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

    useCredential(options.mqtt);
    // What outlives the run; before the run, so that its parts can use them to its end.
    std::optional<StateFile> presenceState, mqttState, postState;
    if (!options.stateDir.empty()) {
        if (::mkdir(options.stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
            std::cerr << "rfid-log: --state-dir " << options.stateDir << ": "
                      << std::strerror(errno) << std::endl;
            return 1;
        }
        presenceState.emplace(options.stateDir, PresenceRun::kStateName,
                              PresenceRun::kStateVersion);
        mqttState.emplace(options.stateDir, MqttSink::kStateName, MqttSink::kStateVersion);
        if (options.post.enabled) {
            postState.emplace(options.stateDir, PostSink::kStateName, PostSink::kStateVersion);
        }
    }

    // The parts in the order they hear the run: presence before the broker, so that the
    // departures at the run's end reach it; the view last, so that it shows what the others did.
    Run run(options.run, options.records, options.filter, std::cerr);
    // With a file, readers come and go by reloads: the run ends by a signal, not when none
    // is left.
    if (!options.configFile.empty()) run.gateway().setOpenEnded(true);
    const std::vector<std::string> names = run.readerNames();
    PresenceRun* presence = nullptr;
    if (options.presence.enabled) {
        std::string why;
        run.replaceReadRecords();
        auto made = makePresenceRun(options.presence, names, options.records.format, run.output(),
                                    why, run.identities());
        if (!made) {
            std::cerr << "rfid-log: " << why << " (see --help)" << std::endl;
            return 2;
        }
        presence = &run.add(std::move(made));
        if (presenceState) {
            presence->keepState(*presenceState,
                                [&run](const std::string& line) { run.control().say(line); });
        }
    }
    // The broker is asked first: a login or TLS fault ends the run before any reader starts.
    MqttSink* mqtt = nullptr;
    PostSink* post = nullptr;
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
        mqtt->setIdentities(run.identities());
        if (mqttState) mqtt->keepState(*mqttState);
        if (presence != nullptr) {
            presence->addListener(
                [mqtt, identities = run.identities()](const PresenceEvent& event) {
                    mqtt->publishEvent(event.location, eventJson(event, identities));
                });
        }
    }
    // The receiver is not asked before the run: one that is down at the start gets what is
    // held once it is back.
    if (options.post.enabled) {
        std::string error;
        auto made =
            makePostSink(options.post, names, !options.presence.enabled, run.control(), error);
        if (!made) {
            std::cerr << "rfid-log: " << error << std::endl;
            return 1;
        }
        made->setQuiet(options.run.quiet);
        made->setIdentities(run.identities());
        post = &run.add(std::move(made));
        if (postState) post->keepState(*postState);
        if (presence != nullptr) {
            presence->addListener(
                [post, identities = run.identities()](const PresenceEvent& event) {
                    post->postEvent(eventJson(event, identities));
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
        web->setIdentities(run.identities());
        if (presence != nullptr) {
            web->setPlaces(*presence);
            presence->addListener([web, identities = run.identities()](const PresenceEvent& event) {
                web->publishEvent(event.epc, eventJson(event, identities));
            });
        }
    }
    // What the broker link and the POST sink had to give up, together.
    const auto dropped = [mqtt, post] {
        return (mqtt != nullptr ? mqtt->dropped() : 0) +
               (post != nullptr ? post->figures().dropped() : 0);
    };
    if (options.view.enabled) {
        std::string why;
        auto view = LiveView::open(options.view, names, run.control(), why);
        if (!view) {
            std::cerr << "rfid-log: " << why << std::endl;
            return 1;
        }
        run.setStatusLine(false);
        view->setIdentities(run.identities());
        if (mqtt != nullptr || post != nullptr) view->setDroppedSource(dropped);
        run.add(std::move(view));
    }
    ServiceNotifier& notifier = run.add(std::make_unique<ServiceNotifier>());
    if (mqtt != nullptr || post != nullptr) notifier.setDroppedSource(dropped);
    std::unique_ptr<Reload> reload;
    if (!options.configFile.empty()) {
        reload = std::make_unique<Reload>(std::vector<std::string>(argv, argv + argc), options, run,
                                          presence, mqtt, notifier);
        run.gateway().handleSignal(SIGHUP, [&reload] { (*reload)(); });
    }
    return run.run();
}
