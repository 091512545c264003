// A real MQTT broker for tests: Debian's mosquitto started by the test on 127.0.0.1 inside
// the test's network namespace, with a configuration the test writes, on ports of its own
// that stay the same across a stop and a start; certificates of test_certificates.h; and a
// subscriber that records everything that arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/console_process.h"
#include "tests/harness/loopback_port.h"
#include "tests/harness/test_certificates.h"
#include "tests/support/test_support.h"

struct mosquitto;

struct BrokerSetup {
    // With users the broker asks for a login (password_file made with mosquitto_passwd).
    std::vector<std::pair<std::string, std::string>> users;
    bool tls = false;                // a TLS listener beside the plain one
    bool requireClientCert = false;  // the TLS listener wants a certificate of the test's CA
    std::string serverNames = "IP:127.0.0.1,DNS:localhost";  // in the server's certificate
    // Sessions and queued messages kept across a stop and a start (in the test's directory),
    // so that a subscriber with a session of its own misses nothing of an outage.
    bool persistence = false;
};

class BrokerProcess {
  public:
    explicit BrokerProcess(BrokerSetup setup = {});  // started; throws when it cannot be
    ~BrokerProcess();

    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t tlsPort() const { return tlsPort_; }
    const TestCertificates& certificates() const { return certificates_; }
    const std::string& dir() const { return dir_.path(); }

    void stop();   // SIGTERM, and the process waited for
    bool start();  // again, on the same ports; true once it accepts connections
    bool running() const { return process_ != nullptr; }
    std::string log() const;  // what the broker printed, over every start

  private:
    BrokerSetup setup_;
    TempDir dir_{"rfid-broker"};  // before the process, so removed after it
    std::string config_;
    std::uint16_t port_ = 0, tlsPort_ = 0;
    TestCertificates certificates_;
    std::unique_ptr<ConsoleProcess> process_;
    std::string pastLog_;
};

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    int qos = 0;
};

// Subscribes on 127.0.0.1:port (plain MQTT) and records every message, in order of arrival,
// from its own network thread. With a `sessionId` the session outlives the connection: the
// subscriber reconnects by itself after the broker comes back and gets what was queued.
class MqttSubscriber {
  public:
    MqttSubscriber(std::uint16_t port, std::string filter = "#", int qos = 1, std::string user = {},
                   std::string password = {}, std::string sessionId = {});
    ~MqttSubscriber();

    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    bool subscribed() const { return subscribed_; }  // the broker confirmed the subscription

    std::vector<ReceivedMessage> messages() const;
    std::vector<ReceivedMessage> on(const std::string& topic) const;
    // Waits until `done` holds for the messages so far; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    static void handleMessage(mosquitto*, void* self, const void* message);

    mosquitto* client_ = nullptr;
    bool subscribed_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedMessage> messages_;
    bool suback_ = false;
};
