/*
 * Runs a mosquitto broker as a child process and records what a libmosquitto client receives from
 * it. The broker's constructor writes the whole configuration before the first start, and later
 * starts reuse that file, which is what keeps the ports the same. The subscriber works on two
 * threads: the library's network thread appends messages under a mutex and signals a condition
 * variable, and the test's thread waits on it or takes copies.
 */
#include "tests/harness/broker_process.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace {

constexpr const char* kBroker = "/usr/sbin/mosquitto";

// The command's output is discarded, so the exception names only the command.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

bool accepts(std::uint16_t port) {
    // A socket that could not be made is -1, on which connect fails too, so the answer is then
    // false.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

BrokerProcess::BrokerProcess(BrokerSetup setup) : setup_(std::move(setup)) {
    if (!dir_.made()) throw std::runtime_error("mkdtemp failed");
    port_ = freeLoopbackPort();
    config_ = dir_.file("mosquitto.conf");
    std::ofstream config(config_);
    // Staying root keeps the files in the test's directory readable; in a user namespace of
    // the test's own, root is the test's user anyway.
    if (::geteuid() == 0) config << "user root\n";
    // With an interval of 0 mosquitto saves its state when it exits, not at intervals, so sessions
    // outlast a stop only because stop() ends it with SIGTERM.
    if (setup_.persistence) {
        config << "persistence true\npersistence_location " << dir_.path()
               << "/\nautosave_interval 0\n";
    } else {
        config << "persistence false\n";
    }
    config << ""
              "log_dest stderr\n"
              "log_type error\nlog_type warning\nlog_type notice\n"
              // Every message to a slow subscriber is kept rather than dropped by the broker,
              // so that what the tests count is what the gateway sent.
              "max_queued_messages 0\n"
              "max_inflight_messages 0\n"
           << "listener " << port_ << " 127.0.0.1\n";
    if (setup_.users.empty()) {
        config << "allow_anonymous true\n";
    } else {
        const std::string passwords = dir_.file("passwords");
        // Creates the empty file, since mosquitto_passwd without -c only updates one that exists.
        std::ofstream(passwords).flush();
        for (const auto& [user, password] : setup_.users) {
            run("mosquitto_passwd -b " + passwords + " '" + user + "' '" + password + "'");
        }
        config << "allow_anonymous false\npassword_file " << passwords << "\n";
    }
    if (setup_.tls) {
        certificates_ = makeTestCertificates(dir_.path(), setup_.serverNames);
        tlsPort_ = freeLoopbackPort();
        // The certificate options apply to the listener named last, so they must follow this line
        // and the plain listener must come before it.
        config << "listener " << tlsPort_ << " 127.0.0.1\n"
               << "cafile " << certificates_.caFile << "\n"
               << "certfile " << certificates_.serverCert << "\n"
               << "keyfile " << certificates_.serverKey << "\n"
               << "require_certificate " << (setup_.requireClientCert ? "true" : "false") << "\n";
    }
    // The broker reads the file as it starts, so the buffered text must be on disk by then.
    config.close();
    if (!start()) {
        const std::string why = log();
        throw std::runtime_error("the broker did not start: " + why);
    }
}

BrokerProcess::~BrokerProcess() { stop(); }

bool BrokerProcess::start() {
    if (process_) return true;
    process_ = std::make_unique<ConsoleProcess>(kBroker, std::vector<std::string>{"-c", config_});
    // The process exists before it listens, so its ports are probed until they accept; TLS port 0
    // means there is no such listener.
    return pollUntil([&] { return accepts(port_) && (tlsPort_ == 0 || accepts(tlsPort_)); },
                     std::chrono::seconds(10));
}

void BrokerProcess::stop() {
    if (!process_) return;
    ::kill(process_->pid(), SIGTERM);
    process_->wait(std::chrono::seconds(10));
    // The process object holds the current output, so it is saved before the reset; log() joins
    // both parts.
    pastLog_ += process_->error();
    process_.reset();
}

std::string BrokerProcess::log() const {
    return pastLog_ + (process_ ? process_->error() : std::string());
}

MqttSubscriber::MqttSubscriber(std::uint16_t port, std::string filter, int qos, std::string user,
                               std::string password, std::string sessionId) {
    mosquitto_lib_init();
    // Without a session id the library makes up a client id and the session is clean; with one,
    // the broker keeps the subscription and queued messages while the client is away.
    client_ = sessionId.empty() ? mosquitto_new(nullptr, true, this)
                                : mosquitto_new(sessionId.c_str(), false, this);
    if (client_ == nullptr) return;
    if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    // The lambda has the library's exact signature, while handleMessage takes a plain pointer, so
    // the header need not know mosquitto_message.
    mosquitto_message_callback_set(client_,
                                   [](mosquitto* m, void* self, const mosquitto_message* message) {
                                       handleMessage(m, self, message);
                                   });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
        auto* me = static_cast<MqttSubscriber*>(self);
        std::lock_guard<std::mutex> lock(me->mutex_);
        me->suback_ = true;
        me->changed_.notify_all();
    });
    // A failure here or below does not throw: subscribed() stays false.
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
    if (mosquitto_subscribe(client_, nullptr, filter.c_str(), qos) != MOSQ_ERR_SUCCESS) return;
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The confirmation may arrive before this wait begins; the flag, set under the mutex, keeps it
    // from being missed.
    subscribed_ = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return suback_; });
}

MqttSubscriber::~MqttSubscriber() {
    if (client_ == nullptr) return;
    // Disconnecting first lets the network thread end, and the unforced stop then waits for it, so
    // no callback runs on a destroyed object.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

void MqttSubscriber::handleMessage(mosquitto*, void* self, const void* raw) {
    const auto* message = static_cast<const mosquitto_message*>(raw);
    auto* me = static_cast<MqttSubscriber*>(self);
    // The library frees the message after the callback, so everything is copied, and before the
    // lock is taken, to hold it briefly.
    ReceivedMessage received;
    received.topic = message->topic;
    received.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
    received.retained = message->retain;
    received.qos = message->qos;
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->messages_.push_back(std::move(received));
    me->changed_.notify_all();
}

std::vector<ReceivedMessage> MqttSubscriber::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<ReceivedMessage> MqttSubscriber::on(const std::string& topic) const {
    std::vector<ReceivedMessage> found;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& message : messages_) {
        // The topic must match exactly; wildcards are not expanded here.
        if (message.topic == topic) found.push_back(message);
    }
    return found;
}

bool MqttSubscriber::waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // `done` runs with the mutex held, so it must use the vector it is given: calling messages()
    // or on() from it would deadlock. It is tested once before waiting, so earlier messages count.
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}
