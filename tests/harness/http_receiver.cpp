/*
 * Runs a Python HTTP server as a child process and learns what it received from files in a shared
 * temporary directory. start() launches it and waits for its port file, requests() parses the
 * request log afresh at each call, and waitUntil() polls that. stop() ends the process but keeps
 * its error text, so log() spans restarts. Port, directory and certificates are made once, in the
 * constructor, and serve every start.
 */
#include "tests/harness/http_receiver.h"

#include <signal.h>
#include <time.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "tests/harness/loopback_port.h"

namespace {

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97).
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
}

// A file that cannot be opened reads as empty, so requests() gives an empty list before the log
// exists.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) return value;
    }
    return {};
}

HttpReceiver::HttpReceiver(ReceiverSetup setup) : setup_(std::move(setup)) {
    if (!dir_.made()) throw std::runtime_error("mkdtemp failed");
    port_ = freeLoopbackPort();
    if (setup_.tls) certificates_ = makeTestCertificates(dir_.path(), setup_.serverNames);
    // The message is built while process_ still holds the child, so it includes what the child
    // printed. After the throw this class's destructor does not run; destroying process_ ends the
    // child.
    if (setup_.started && !start()) {
        throw std::runtime_error("the receiver did not start: " + log());
    }
}

HttpReceiver::~HttpReceiver() { stop(); }

std::string HttpReceiver::url(const std::string& path) const {
    return std::string(setup_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           path;
}

bool HttpReceiver::start() {
    if (process_) return true;
    // The appearance of this file is the sign of readiness. One left by an earlier start would end
    // the wait below at once, hence the removal first.
    const std::string portFile = dir_.file("port");
    ::unlink(portFile.c_str());
    std::vector<std::string> args = {RFID_HTTP_RECEIVER_PATH,
                                     "--port",
                                     std::to_string(port_),
                                     "--port-file",
                                     portFile,
                                     "--dir",
                                     dir_.path(),
                                     "--script",
                                     setup_.script};
    if (setup_.tls) {
        for (const std::string& arg : {std::string("--cert"), certificates_.serverCert,
                                       std::string("--key"), certificates_.serverKey}) {
            args.push_back(arg);
        }
        // Looked at only under TLS; without it, requireClientCert has no effect.
        if (setup_.requireClientCert) {
            args.push_back("--client-ca");
            args.push_back(certificates_.caFile);
        }
    }
    process_ = std::make_unique<ConsoleProcess>("/usr/bin/python3", args);
    return pollUntil([&] { return ::access(portFile.c_str(), F_OK) == 0; },
                     std::chrono::seconds(10));
}

void HttpReceiver::stop() {
    if (!process_) return;
    ::kill(process_->pid(), SIGTERM);
    // wait() also joins the threads that collect output, so the error text is complete when it is
    // saved, before reset() discards it.
    process_->wait(std::chrono::seconds(10));
    pastLog_ += process_->error();
    process_.reset();
}

std::string HttpReceiver::log() const {
    return pastLog_ + (process_ ? process_->error() : std::string());
}

std::vector<ReceivedRequest> HttpReceiver::requests() const {
    std::vector<ReceivedRequest> requests;
    std::istringstream lines(fileText(dir_.file("requests.jsonl")));
    std::string line;
    // Python's monotonic clock is the system's CLOCK_MONOTONIC, as steady_clock is.
    while (std::getline(lines, line)) {
        // getline meets the end of file only on text without a final newline. Of one full line and
        // half a second, the first is returned now and the other by a later call, once complete.
        if (lines.eof()) break;  // a line still being written
        const nlohmann::json entry = nlohmann::json::parse(line);
        ReceivedRequest request;
        // The log holds seconds as a floating-point number; with nanosecond ticks, 12.5 becomes
        // 12500000000.
        request.time = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(entry.at("clock").get<double>())));
        request.method = entry.at("method").get<std::string>();
        request.path = entry.at("path").get<std::string>();
        for (const auto& pair : entry.at("headers")) {
            request.headers.emplace_back(pair.at(0).get<std::string>(),
                                         pair.at(1).get<std::string>());
        }
        request.body = fileText(dir_.file(entry.at("body_file").get<std::string>()));
        request.status = entry.at("status").get<int>();
        requests.push_back(std::move(request));
    }
    return requests;
}

bool HttpReceiver::waitUntil(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                             std::chrono::milliseconds timeout) const {
    // `done` gets the full list at each check, not just what is new, and the whole log is parsed
    // again for it.
    return pollUntil([&] { return done(requests()); }, timeout, std::chrono::milliseconds(20));
}
