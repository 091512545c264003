/*
 * Runs a reload in two phases: the arguments are parsed into fresh options and everything that can
 * be refused is checked first, then the differences are carried into the gateway, the output,
 * presence and the broker link. Readers are tracked by index, with active_ telling which indices
 * the configuration in force owns. running_ is the base for every comparison, so it is replaced
 * only at the end, with restart-only settings put back to their old values. Each outcome, refusal
 * included, ends in a report to the notifier.
 */
#include "logger/reload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

#include "presence/location_map.h"

namespace {

std::uint8_t antennasOf(const ReaderAddress& reader, const RunOptions& run) {
    return reader.antennaMask.value_or(run.antennaMask);
}

bool tidOf(const ReaderAddress& reader, const RunOptions& run) {
    return reader.tid.value_or(run.tid);
}

// Antennas and TID are compared as effective values, each side with its own run's defaults. If the
// run's mask goes from 1 to 3, a reader without a mask of its own counts as changed, while one
// that sets 1 itself does not. One that newly spells out the value it used to inherit is unchanged
// too.
bool changed(const ReaderAddress& before, const RunOptions& runBefore, const ReaderAddress& after,
             const RunOptions& runAfter) {
    return before.by != after.by || before.identity != after.identity ||
           before.address != after.address || before.port != after.port ||
           antennasOf(before, runBefore) != antennasOf(after, runAfter) ||
           tidOf(before, runBefore) != tidOf(after, runAfter);
}

// The options that only a new run can change, by their key, when the reload changes them.
std::vector<std::string> needingRestart(const LogOptions& a, const LogOptions& b) {
    std::vector<std::string> keys;
    const auto differ = [&keys](bool different, const char* key) {
        if (different) keys.emplace_back(key);
    };
    differ(a.records.format != b.records.format, "format");
    // Only a switch between no output, standard output and a file counts here. Going from one file
    // path to another is left to the reopening in the reload.
    differ(a.records.outputNone != b.records.outputNone ||
               a.records.output.empty() != b.records.output.empty(),
           "output");
    differ(a.records.unique != b.records.unique, "unique");
    differ(a.records.tagsFile != b.records.tagsFile, "tags");
    differ(a.records.flushMs != b.records.flushMs, "flush-ms");
    differ(a.records.gs1 != b.records.gs1, "gs1");
    differ(a.records.productsFile != b.records.productsFile, "products");
    differ(a.presence.enabled != b.presence.enabled, "events");
    differ(a.mqtt.enabled != b.mqtt.enabled, "mqtt.url");
    differ(a.mqtt.prefix != b.mqtt.prefix, "mqtt.prefix");
    differ(a.mqtt.qos != b.mqtt.qos, "mqtt.qos");
    differ(a.mqtt.batchMs != b.mqtt.batchMs, "mqtt.batch-ms");
    differ(a.mqtt.noReads != b.mqtt.noReads, "mqtt.no-reads");
    differ(a.mqtt.queueLimit != b.mqtt.queueLimit, "mqtt.queue");
    // The receiver's sink takes its settings once; a change waits for the next run.
    const auto post = [](const PostOptions& o) {
        // The tuple holds references into the options, so the parameter must stay a reference: a
        // copy would be gone before the comparison.
        return std::tie(o.enabled, o.url, o.batchMs, o.batchBytes, o.gzip, o.timeoutSeconds,
                        o.queueLimit, o.headers, o.headerFile, o.caFile, o.certFile, o.keyFile);
    };
    differ(post(a.post) != post(b.post), "post");
    const auto web = [](const WebOptions& o) {
        return std::tie(o.enabled, o.address, o.port, o.tokenFile, o.noAuth, o.certFile, o.keyFile,
                        o.maxClients);
    };
    differ(web(a.web) != web(b.web), "http");
    differ(a.run.announced != b.run.announced, "announced");
    differ(a.run.quiet != b.run.quiet, "quiet");
    differ(a.stateDir != b.stateDir, "state-dir");
    return keys;
}

// Cuts parser output down to what fits a one-line refusal: "rfid-log: bad port; see --help"
// followed by further lines becomes "bad port". Text without a newline is taken whole.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    const std::string program = "rfid-log: ";
    if (line.rfind(program, 0) == 0) line.erase(0, program.size());
    const std::string help = "; see --help";
    if (line.size() >= help.size() &&
        line.compare(line.size() - help.size(), help.size(), help) == 0) {
        line.erase(line.size() - help.size());
    }
    return line;
}

}  // namespace

void useCredential(MqttOptions& mqtt) {
    const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
    // An RFID_MQTT_PASSWORD that is set but empty still counts as given, because only its presence
    // is tested.
    if (!mqtt.enabled || !mqtt.passwordFile.empty() ||
        std::getenv("RFID_MQTT_PASSWORD") != nullptr || folder == nullptr || folder[0] == '\0') {
        return;
    }
    const std::string path = std::string(folder) + "/mqtt-password";
    // An empty credential is the unit's fallback for a site whose broker wants none.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_size > 0 && ::access(path.c_str(), R_OK) == 0) {
        mqtt.passwordFile = path;
    }
}

Reload::Reload(std::vector<std::string> arguments, LogOptions running, Run& run,
               PresenceRun* presence, MqttSink* mqtt, ServiceNotifier& notifier)
    : arguments_(std::move(arguments)),
      running_(std::move(running)),
      run_(run),
      presence_(presence),
      mqtt_(mqtt),
      notifier_(notifier),
      active_(running_.run.readers.size(), true) {}

void Reload::operator()() {
    notifier_.reloading();
    std::vector<const char*> argv;
    // The pointers borrow from arguments_, which stays untouched while they are in use.
    for (const std::string& argument : arguments_) argv.push_back(argument.c_str());
    LogOptions next;
    const ParseOutcome parsed = parseLogOptions(static_cast<int>(argv.size()), argv.data(), next);
    // The output is let go of and opened again in any case, so that a rotation that asks
    // for a reload never leaves the records in the file it moved away.
    const auto reopen = [this](const std::string& output) {
        std::string why;
        if (!output.empty() && !run_.output().reopen(output, why)) {
            say("rfid-log: reload: " + why + "; the records go on into the file as it was");
        }
    };
    // A refusal must also end with reloaded(), because the manager has already been told that a
    // reload began and waits for READY=1. It may only be used before the first change to the
    // gateway below.
    const auto refuse = [this, &reopen](const std::string& why) {
        reopen(running_.records.output);
        say("rfid-log: reload refused: " + why + "; the running configuration goes on");
        notifier_.reloaded("reload refused: " + why);
    };
    if (!parsed.run) return refuse(firstLine(parsed.err.empty() ? parsed.out : parsed.err));
    useCredential(next.mqtt);
    // Resolved before anything is applied, so an unusable password refuses the reload while the
    // old configuration is still whole.
    std::optional<std::string> password;
    std::string error;
    if (next.mqtt.enabled &&
        !resolveMqttPassword(next.mqtt, std::getenv("RFID_MQTT_PASSWORD"), password, error)) {
        return refuse(error);
    }

    Gateway& gateway = run_.gateway();
    // The readers by name as they will be: the run's indices, then the added ones.
    std::vector<std::string> names = gateway.readerNames();
    std::map<std::string, std::size_t> indexOf;
    // Known names keep their index and new ones follow in file order. With a and b running and a
    // file listing b and c, a stays 0, b is 1 and c becomes 2; a keeps its slot even though it is
    // about to be removed.
    for (std::size_t i = 0; i < names.size(); ++i) indexOf[names[i]] = i;
    for (const ReaderAddress& reader : next.run.readers) {
        if (indexOf.count(reader.name) == 0) {
            indexOf[reader.name] = names.size();
            names.push_back(reader.name);
        }
    }
    if (presence_ != nullptr) {
        // Built only to find a bad location while refusing is still possible, then thrown away.
        LocationMap trial;
        std::string why;
        if (!trial.build(names, next.presence.locations, why, next.presence.laterReaders)) {
            return refuse(why);
        }
    }

    // Must be taken before running_ is replaced, since it compares against the old settings.
    const std::vector<std::string> kept = needingRestart(running_, next);
    gateway.setLinkDefaults(next.run);
    gateway.setFilter(next.filter);
    // Readers the gateway added itself (announced ones) are no reader of the file: known,
    // never removed by a reload.
    active_.resize(gateway.readerCount(), false);
    std::vector<bool> wanted(names.size(), false);
    for (const ReaderAddress& reader : next.run.readers) wanted[indexOf[reader.name]] = true;
    std::size_t added = 0, removed = 0, restarted = 0, unchanged = 0;
    // A removed reader keeps its slot and is only marked inactive, so the indices of the others
    // never shift.
    for (std::size_t i = 0; i < active_.size(); ++i) {
        if (active_[i] && !wanted[i]) {
            gateway.removeReader(i);
            active_[i] = false;
            ++removed;
        }
    }
    for (const ReaderAddress& reader : next.run.readers) {
        const std::size_t index = indexOf[reader.name];
        // An index past the end is a name the gateway does not know yet. Adding in the same order
        // in which names were numbered keeps active_ and indexOf in step with the gateway's own
        // indices.
        if (index >= active_.size()) {
            gateway.addReader(reader);
            active_.push_back(true);
            ++added;
        } else if (!active_[index]) {
            // Back after a reload removed it: the same index, so the same places and topics.
            gateway.restartReader(index, reader);
            active_[index] = true;
            // The old side needs the defaults from before this reload, which running_ still holds
            // here.
            ++added;
        } else if (changed(gateway.reader(index), running_.run, reader, next.run)) {
            gateway.restartReader(index, reader);
            ++restarted;
        } else {
            ++unchanged;
        }
    }

    // Always reopened, so that a file moved away by a rotation is let go.
    const bool outputMoves = std::find(kept.begin(), kept.end(), "output") == kept.end();
    reopen(outputMoves ? next.records.output : running_.records.output);
    if (presence_ != nullptr) {
        std::string why;
        presence_->reconfigure(next.presence, gateway.readerNames(), why);
    }
    if (mqtt_ != nullptr) mqtt_->reconfigure(next.mqtt, password);

    // What a restart would change stays as it is, so that the next reload compares with
    // what runs.
    LogOptions applied = next;
    applied.records = running_.records;
    // The records were restored as a whole just above, so a path that did move has to be set
    // again.
    if (outputMoves) applied.records.output = next.records.output;
    applied.presence.enabled = running_.presence.enabled;
    const MqttOptions brokerBefore = running_.mqtt;
    applied.mqtt.enabled = brokerBefore.enabled;
    applied.mqtt.prefix = brokerBefore.prefix;
    applied.mqtt.qos = brokerBefore.qos;
    applied.mqtt.batchMs = brokerBefore.batchMs;
    applied.mqtt.noReads = brokerBefore.noReads;
    applied.mqtt.queueLimit = brokerBefore.queueLimit;
    applied.post = running_.post;
    applied.web = running_.web;
    applied.run.announced = running_.run.announced;
    applied.run.quiet = running_.run.quiet;
    applied.stateDir = running_.stateDir;
    running_ = std::move(applied);

    // The total counts the readers in the new file, so removed ones are not part of it: going from
    // a and b to b and c gives 2 readers, 1 added, 1 removed, 1 unchanged.
    std::string line =
        "reloaded " + running_.configFile + ": " + std::to_string(next.run.readers.size()) +
        " readers (" + std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
        std::to_string(restarted) + " restarted, " + std::to_string(unchanged) + " unchanged)";
    if (!kept.empty()) {
        std::string list;
        for (const std::string& key : kept) list += (list.empty() ? "" : ", ") + key;
        line += "; " + list + " take a restart and stay as they were";
    }
    say(line);
    notifier_.reloaded(line);
}
