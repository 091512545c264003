// A scripted HTTP receiver for the tests of rfid-log --post: http_receiver.py (Python's
// http.server) started by the test on 127.0.0.1 inside the test's network namespace, on a port
// that stays the same across a stop and a start, plain or TLS (certificates of
// test_certificates.h). It records every request, headers and body, before it answers as the
// script says (see the script's own description of rules).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/console_process.h"
#include "tests/harness/test_certificates.h"
#include "tests/support/test_support.h"

struct ReceiverSetup {
    std::string script = R"({"rules": []})";
    bool tls = false;
    bool requireClientCert = false;                          // a certificate of the test's CA
    std::string serverNames = "IP:127.0.0.1,DNS:localhost";  // in the server's certificate
    bool started = true;  // false: start() it later (a receiver down at the start)
};

struct ReceivedRequest {
    std::chrono::steady_clock::time_point time;  // when it came, on the test's own clock
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status = 0;  // the answer the script gave

    // The first header of that name in any case; empty when absent.
    std::string header(const std::string& name) const;
};

class HttpReceiver {
  public:
    explicit HttpReceiver(ReceiverSetup setup = {});  // throws when it cannot start
    ~HttpReceiver();

    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    // http://127.0.0.1:PORT/reads, or https://.
    std::string url(const std::string& path = "/reads") const;
    const TestCertificates& certificates() const { return certificates_; }
    const std::string& dir() const { return dir_.path(); }

    bool start();  // again, on the same port; true once it listens
    void stop();   // SIGTERM, and the process waited for

    // Every request so far, in the order they came, over every start.
    std::vector<ReceivedRequest> requests() const;
    // Waits until `done` holds for the requests so far; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string log() const;  // what the receiver printed (its faults)

  private:
    ReceiverSetup setup_;
    TempDir dir_{"rfid-receiver"};  // before the process, so removed after it
    std::uint16_t port_ = 0;
    TestCertificates certificates_;
    std::unique_ptr<ConsoleProcess> process_;
    std::string pastLog_;
};
