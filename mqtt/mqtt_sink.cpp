#include "mqtt/mqtt_sink.h"

#include <mosquitto.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "mqtt/mosquitto_library.h"
#include "records/record_format.h"

namespace {

// Set before any client is made: by connectMqttSink, or by the first sink's constructor.
const MosquittoLibrary* library = nullptr;
const MosquittoLibrary& mosq() { return *library; }

// The library reports a failed system call as MOSQ_ERR_ERRNO and leaves the reason in errno.
const char* libraryError(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosq().strerror(rc);
}

constexpr std::size_t kBatchReads = 1000;
// Enough messages in flight to keep the socket busy without an acknowledgement between each;
// the library holds a copy of each, so the reads in flight are capped as well.
constexpr std::size_t kWindowMessages = 1000;
constexpr std::size_t kWindowReads = 100000;
constexpr int kKeepAliveSeconds = 30;
constexpr auto kMiscEvery = std::chrono::seconds(1);
constexpr auto kGatewayStatusEvery = std::chrono::seconds(1);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kFirstRetry = std::chrono::milliseconds(500);
constexpr auto kLastRetry = std::chrono::seconds(8);
constexpr auto kEndFlush = std::chrono::seconds(5);
// The status of a reader that is not reading and of a gateway that is gone (its last will).
constexpr std::string_view kOfflineStatus = R"({"state":"offline"})";
constexpr auto kEndDisconnect = std::chrono::seconds(1);
// Debian's system certificate store, hashed for OpenSSL.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// The library opened (and initialised) once; throws when it cannot be, with the line to say.
void initLibrary() {
    std::string failure;
    if (library == nullptr && (library = mosquittoLibrary(failure)) == nullptr) {
        throw std::runtime_error(failure);
    }
}

std::string seconds(std::chrono::milliseconds ms) {
    const auto whole = ms.count() / 1000, tenths = ms.count() % 1000 / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

template <typename T>
void putRaw(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T getRaw(std::string_view& in) {
    T value{};
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return value;
}

// The library stops reading after one packet when errno already says EAGAIN from some
// earlier call (a reader's socket, say), which would take one acknowledgement per poll round;
// with errno cleared it reads all that has come.
int readBroker(mosquitto* client) {
    errno = 0;
    return mosq().loop_read(client, 1);
}

int writeBroker(mosquitto* client) {
    errno = 0;
    return mosq().loop_write(client, 1);
}

}  // namespace

// time, antenna mask, PC, RSSI characters, phase, frequency, TID flag, EPC and TID lengths,
// then the EPC and TID bytes (and the tag id): about a third of the JSON text it becomes.
void encodeHeldRead(const TagRead& read, std::string& out, bool withTag) {
    const TagReport& r = read.report;
    putRaw(out, read.timeUs);
    out.push_back(static_cast<char>(r.antennaMask));
    out.append(reinterpret_cast<const char*>(r.pc), 2);
    out.append(r.rssi, 3);
    out.push_back(static_cast<char>(r.phase));
    out.append(reinterpret_cast<const char*>(r.frequency), 4);
    out.push_back(r.hasTid ? 1 : 0);
    out.push_back(static_cast<char>(r.epc.size()));  // at most 62 bytes
    putRaw(out, static_cast<std::uint16_t>(r.tid.size()));
    out.append(r.epc);
    out.append(r.tid);
    if (withTag) putRaw(out, read.tag);
}

void appendHeldReadJson(std::string_view held, std::size_t reader, std::string_view readerName,
                        std::string& out, const TagIdentities* identities) {
    TagReport r;
    const auto timeUs = getRaw<std::int64_t>(held);
    r.antennaMask = static_cast<std::uint8_t>(held[0]);
    r.pc[0] = static_cast<std::uint8_t>(held[1]);
    r.pc[1] = static_cast<std::uint8_t>(held[2]);
    std::memcpy(r.rssi, held.data() + 3, 3);
    r.phase = static_cast<std::uint8_t>(held[6]);
    std::memcpy(r.frequency, held.data() + 7, 4);
    r.hasTid = held[11] != 0;
    const auto epcSize = static_cast<std::uint8_t>(held[12]);
    held.remove_prefix(13);
    const auto tidSize = getRaw<std::uint16_t>(held);
    r.epc = held.substr(0, epcSize);
    r.tid = held.substr(epcSize, tidSize);
    if (identities == nullptr) {
        appendReadJson(makeTagRead(r, timeUs, reader), readerName, out);
        return;
    }
    held.remove_prefix(epcSize + tidSize);
    const Gs1Texts gs1 = identities->find(getRaw<TagId>(held));
    appendReadJson(makeTagRead(r, timeUs, reader), readerName, out, &gs1);
}

std::unique_ptr<MqttSink> connectMqttSink(const MqttOptions& options,
                                          std::vector<std::string> readerNames, bool quiet,
                                          double connectTimeout, std::ostream& log,
                                          std::string& error) {
    if (library == nullptr && (library = mosquittoLibrary(error)) == nullptr) return nullptr;
    std::optional<std::string> password;
    if (!resolveMqttPassword(options, std::getenv("RFID_MQTT_PASSWORD"), password, error)) {
        return nullptr;
    }
    auto sink =
        std::make_unique<MqttSink>(options, std::move(readerNames), std::move(password), &log);
    sink->setQuiet(quiet);
    const auto timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.1, connectTimeout) * 1000));
    if (!sink->connect(timeout, error)) return nullptr;
    return sink;
}

bool resolveMqttPassword(const MqttOptions& options, const char* environment,
                         std::optional<std::string>& password, std::string& error) {
    password.reset();
    if (!options.passwordFile.empty()) {
        std::ifstream file(options.passwordFile);
        std::string line;
        if (!file || (!std::getline(file, line) && !file.eof())) {
            error = "mqtt: cannot read the password file " + options.passwordFile + ": " +
                    std::strerror(errno);
            return false;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        password = line;
    } else if (environment != nullptr) {
        password = environment;
    }
    return true;
}

MqttSink::MqttSink(const MqttOptions& options, std::vector<std::string> readerNames,
                   std::optional<std::string> password, std::ostream* log)
    : options_(options),
      readerNames_(std::move(readerNames)),
      password_(std::move(password)),
      log_(log),
      backoff_(kFirstRetry),
      queue_(options.queueLimit),
      // At most half the bound, so that a batch can gather while the one before is in flight.
      batchMax_(static_cast<std::size_t>(std::max<std::uint64_t>(
          1, std::min<std::uint64_t>(kBatchReads, options.queueLimit / 2)))) {
    initLibrary();
    std::vector<std::string> names;
    names.swap(readerNames_);
    for (std::size_t i = 0; i < names.size(); ++i) onReaderAdded(i, names[i]);
    gatewayStatus_ = statuses_.size();
    statuses_.push_back(Status{options_.prefix + "/gateway/" + options_.clientId, "", false});
}

void MqttSink::onReaderAdded(std::size_t reader, std::string_view name) {
    if (reader != readerNames_.size()) return;  // known already
    readerNames_.emplace_back(name);
    readerStream_.push_back(queue_.addStream());
    streams_.push_back(
        Stream{options_.prefix + "/" + std::string(name) + "/reads", reader, true, {}, {}});
    readerStatus_.push_back(statuses_.size());
    statuses_.push_back(Status{options_.prefix + "/" + std::string(name) + "/status", "", false});
    readerStates_.push_back(ReaderState::Connecting);
}

void MosquittoDestroy::operator()(mosquitto* client) const { mosq().destroy(client); }

MqttSink::~MqttSink() = default;

std::string MqttSink::where() const { return options_.host + ":" + std::to_string(options_.port); }

void MqttSink::say(const std::string& line, bool problem) {
    if (quiet_ && !problem) return;
    if (control_ != nullptr) {
        control_->say("mqtt: " + line);
    } else if (log_ != nullptr) {
        *log_ << "mqtt: " << line << '\n' << std::flush;
    }
}

void MqttSink::handleConnect(mosquitto*, void* self, int rc) {
    auto* sink = static_cast<MqttSink*>(self);
    sink->connackCode_ = rc;
    if (rc != 0) sink->lost_ = true;
}

void MqttSink::handleDisconnect(mosquitto*, void* self, int rc) {
    auto* sink = static_cast<MqttSink*>(self);
    sink->disconnectCode_ = rc;
    sink->lost_ = true;
}

void MqttSink::handlePublish(mosquitto*, void* self, int mid) {
    auto* sink = static_cast<MqttSink*>(self);
    if (sink->offlineMid_ == mid) sink->offlineAccepted_ = true;
    std::size_t index = 0;
    const auto found = sink->flightStream_.find(mid);
    if (found != sink->flightStream_.end()) {
        index = found->second;
        sink->flightStream_.erase(found);
        for (Flight& flight : sink->streams_[index].flights) {
            if (flight.mid == mid) flight.accepted = true;
        }
    } else if (sink->publishing_) {
        // At QoS 0 the write can be done before mosquitto_publish has returned the id.
        index = *sink->publishing_;
        sink->streams_[index].flights.back().accepted = true;
    } else {
        return;  // a status
    }
    Stream& stream = sink->streams_[index];
    // Acknowledgements of one topic come in order; should one overtake, it waits for the
    // ones before it, since the queue gives up records oldest first.
    while (!stream.flights.empty() && stream.flights.front().accepted) {
        sink->queue_.accept(index, stream.flights.front().records);
        stream.flights.pop_front();
        --sink->flightsOut_;
    }
}

void MqttSink::handleLog(mosquitto*, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
        static_cast<MqttSink*>(self)->lastError_ = text;
    }
}

bool MqttSink::startConnect(LoopClock::time_point now) {
    // A fresh client for each connection: what the last one had in flight is back in the
    // queue, and a client of our own making holds nothing that could go out twice.
    client_.reset(mosq().new_client(options_.clientId.c_str(), true, this));
    lost_ = false;
    connackCode_ = -1;
    disconnectCode_ = 0;
    lastError_.clear();
    state_ = State::Connecting;
    connectStarted_ = now;
    if (client_ == nullptr) {
        lastError_ = std::strerror(errno);
        lost_ = true;
        return false;
    }
    mosq().connect_callback_set(client_.get(), &MqttSink::handleConnect);
    mosq().disconnect_callback_set(client_.get(), &MqttSink::handleDisconnect);
    mosq().publish_callback_set(client_.get(), &MqttSink::handlePublish);
    mosq().log_callback_set(client_.get(), &MqttSink::handleLog);
    mosq().max_inflight_messages_set(client_.get(), kWindowMessages);
    mosq().int_option(client_.get(), MOSQ_OPT_TCP_NODELAY, 1);
    int rc =
        mosq().will_set(client_.get(), statuses_[gatewayStatus_].topic.c_str(),
                        static_cast<int>(kOfflineStatus.size()), kOfflineStatus.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !options_.user.empty()) {
        rc = mosq().username_pw_set(client_.get(), options_.user.c_str(),
                                    password_ ? password_->c_str() : nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS && options_.tls) {
        const bool ownCa = !options_.caFile.empty();
        if (!ownCa) mosq().int_option(client_.get(), MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mosq().tls_set(client_.get(), ownCa ? options_.caFile.c_str() : nullptr,
                            ownCa ? nullptr : kSystemCaPath,
                            options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
                            options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(), nullptr);
        // The certificate and the host name are both checked; never turned off.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosq().tls_insecure_set(client_.get(), false);
        if (rc != MOSQ_ERR_SUCCESS && lastError_.empty()) {
            lastError_ = "the TLS files were not accepted (" + options_.caFile + " " +
                         options_.certFile + " " + options_.keyFile + ")";
        }
    }
    connectErrno_ = 0;
    if (rc == MOSQ_ERR_SUCCESS) {
        errno = 0;
        rc = mosq().connect_async(client_.get(), options_.host.c_str(), options_.port,
                                  kKeepAliveSeconds);
        // Over TLS the library starts the handshake at once; when the connection has already
        // been refused (on loopback it is, at once), that write takes the socket's error and
        // the library keeps only "try again". errno is then all that still says why.
        const int met = errno;
        if (rc == MOSQ_ERR_SUCCESS && options_.tls &&
            (met == ECONNREFUSED || met == ECONNRESET || met == EHOSTUNREACH ||
             met == ENETUNREACH || met == ETIMEDOUT)) {
            connectErrno_ = met;
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        if (lastError_.empty()) {
            lastError_ = libraryError(rc);
        }
        lost_ = true;
        return false;
    }
    nextMisc_ = now + kMiscEvery;
    return true;
}

void MqttSink::check(int rc, LoopClock::time_point now) {
    if (rc != MOSQ_ERR_SUCCESS) {
        if (lastError_.empty() || rc == MOSQ_ERR_ERRNO) {
            lastError_ = libraryError(rc);
        }
        lost_ = true;
    }
    if (state_ == State::Connecting && connackCode_ == 0 && !lost_) onConnected(now);
    if (lost_ && closing_) return;  // the end of the run: nothing to retry
    if (lost_ && (state_ == State::Connecting || state_ == State::Connected)) {
        std::string why = lastError_;
        if (connackCode_ > 0) why = mosq().connack_string(connackCode_);
        if (why.empty()) why = mosq().strerror(disconnectCode_ ? disconnectCode_ : rc);
        lose(why, now);
    }
}

void MqttSink::onConnected(LoopClock::time_point now) {
    state_ = State::Connected;
    backoff_ = kFirstRetry;
    say((everConnected_ ? "connected again to " : "connected to ") + where() +
        (queue_.held() ? " (" + std::to_string(queue_.held()) + " held)" : ""));
    everConnected_ = true;
    gatewayDue_ = true;
    for (Status& status : statuses_) status.due = !status.payload.empty();
    pump(now);
}

void MqttSink::dropClient() {
    client_.reset();
    queue_.putBack();
    for (Stream& stream : streams_) stream.flights.clear();
    flightStream_.clear();
    flightsOut_ = 0;
    offlineMid_.reset();
}

void MqttSink::lose(const std::string& why, LoopClock::time_point now) {
    dropClient();
    const bool wasConnected = state_ == State::Connected;
    state_ = State::Waiting;
    retryAt_ = now + backoff_;
    if (wasConnected || !everConnected_) {
        say("lost the broker at " + where() + " (" + why + "); retrying in " + seconds(backoff_),
            true);
    }
    backoff_ =
        std::min<std::chrono::milliseconds>(backoff_ * 2, flushing_ ? kFirstRetry : kLastRetry);
}

bool MqttSink::connect(std::chrono::milliseconds timeout, std::string& error) {
    const auto start = LoopClock::now();
    // Fails at the first answer rather than retrying: a first login that does not work is a
    // setup fault for a person to fix.
    bool failed = !startConnect(start);
    if (failed) error = failureLine(MOSQ_ERR_UNKNOWN);
    while (state_ == State::Connecting && !failed) {
        const auto now = LoopClock::now();
        if (now >= start + timeout) {
            error = "mqtt: no answer from the broker at " + where() + " within " +
                    seconds(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
            failed = true;
            break;
        }
        pollfd fd{pollFd(), pollEvents(), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(start + timeout - now);
        const int ready = ::poll(&fd, fd.fd >= 0 ? 1 : 0,
                                 static_cast<int>(std::min<long long>(left.count() + 1, 100)));
        int rc = MOSQ_ERR_SUCCESS;
        if (fd.fd < 0) {
            rc = MOSQ_ERR_NO_CONN;
        } else if (ready > 0) {
            rc = serviceSocket(fd.revents);
        }
        if (connackCode_ > 0 || rc != MOSQ_ERR_SUCCESS || lost_) {
            if (rc == MOSQ_ERR_ERRNO) lastError_ = std::strerror(errno);
            failed = true;
            error = failureLine(rc);
        } else if (connackCode_ == 0) {
            onConnected(LoopClock::now());
        }
    }
    if (failed) {
        client_.reset();
        state_ = State::Idle;
        return false;
    }
    return true;
}

std::string MqttSink::failureLine(int rc) const {
    const std::string at = "the broker at " + where();
    if (connackCode_ > 0) {
        return "mqtt: " + at + " refused the login: " + mosq().connack_string(connackCode_);
    }
    if (rc == MOSQ_ERR_TLS || lastError_.find("SSL") != std::string::npos) {
        // OpenSSL's text ends in the reason ("...:SSL routines::certificate verify failed").
        const auto colons = lastError_.rfind("::");
        return "mqtt: the TLS check of " + at + " failed: " +
               (colons == std::string::npos ? lastError_ : lastError_.substr(colons + 2));
    }
    if (!lastError_.empty()) return "mqtt: cannot reach " + at + ": " + lastError_;
    if (lost_ && rc == MOSQ_ERR_SUCCESS) return "mqtt: " + at + " closed the connection";
    return "mqtt: cannot reach " + at + ": " + mosq().strerror(rc);
}

int MqttSink::serviceSocket(short revents) {
    if (state_ == State::Connecting && (revents & (POLLHUP | POLLERR)) != 0) {
        // A refused connection shows at once as a hang-up; during a TLS handshake the
        // library's read then reads nothing and says all is well, so the loop would spin
        // until the time-out. The socket's own error says why, or the one kept at the start.
        const int fd = mosq().socket(client_.get());
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        if (error == 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            // Never connected, and the error already taken by the library's handshake write.
            error = connectErrno_ != 0 ? connectErrno_ : ENOTCONN;
        }
        if (error != 0) {
            lastError_ = std::strerror(error);
            return MOSQ_ERR_NO_CONN;
        }
    }
    // The library carries a TLS handshake on in its read call, also when it is the socket's
    // turn to write.
    const bool handshake = state_ == State::Connecting && options_.tls;
    const short readOn = static_cast<short>(POLLIN | POLLHUP | POLLERR | (handshake ? POLLOUT : 0));
    int rc = MOSQ_ERR_SUCCESS;
    if (revents & readOn) rc = readBroker(client_.get());
    if (rc == MOSQ_ERR_SUCCESS && client_ != nullptr && (revents & POLLOUT)) {
        rc = writeBroker(client_.get());
    }
    return rc;
}

int MqttSink::pollFd() const {
    return client_ != nullptr && (state_ == State::Connecting || state_ == State::Connected)
               ? mosq().socket(client_.get())
               : -1;
}

short MqttSink::pollEvents() const {
    if (pollFd() < 0) return 0;
    return static_cast<short>(POLLIN | (mosq().want_write(client_.get()) ? POLLOUT : 0));
}

void MqttSink::addPollFds(std::vector<pollfd>& fds) {
    if (pollFd() >= 0) fds.push_back({pollFd(), pollEvents(), 0});
}

void MqttSink::onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) {
    if (count > 0 && fds[0].revents != 0) service(fds[0].revents, now);
    stepEnd(now);
}

void MqttSink::service(short revents, LoopClock::time_point now) {
    if (client_ == nullptr) return;
    check(serviceSocket(revents), now);
    if (state_ == State::Connected) pump(now);
}

std::optional<LoopClock::time_point> MqttSink::nextDeadline() const {
    std::optional<LoopClock::time_point> next;
    auto consider = [&](LoopClock::time_point t) {
        if (!next || t < *next) next = t;
    };
    switch (state_) {
        case State::Waiting:
            consider(retryAt_);
            break;
        case State::Connecting:
            consider(std::min(nextMisc_, connectStarted_ + kConnectTimeout));
            break;
        case State::Connected:
            consider(nextMisc_);
            if (gatewayDue_ || queue_.dropped() != droppedShown_) {
                consider(gatewayShownAt_ + kGatewayStatusEvery);
            }
            for (const Stream& stream : streams_) {
                // With the window full, the next acknowledgement wakes the loop instead.
                if (stream.gatheringSince && windowOpen()) {
                    consider(*stream.gatheringSince + std::chrono::milliseconds(options_.batchMs));
                }
            }
            break;
        case State::Idle:
        case State::Closed:
            break;
    }
    if (end_ != End::Running && end_ != End::Done) consider(endDeadline_);
    return next;
}

void MqttSink::advance(LoopClock::time_point now) {
    switch (state_) {
        case State::Waiting:
            if (now >= retryAt_) {
                startConnect(now);
                check(MOSQ_ERR_SUCCESS, now);
            }
            break;
        case State::Connecting:
            if (now >= connectStarted_ + kConnectTimeout) {
                lastError_ = "no answer within " + seconds(kConnectTimeout);
                lost_ = true;
                check(MOSQ_ERR_SUCCESS, now);
            } else if (now >= nextMisc_) {
                nextMisc_ = now + kMiscEvery;
                check(mosq().loop_misc(client_.get()), now);
            }
            break;
        case State::Connected:
            if (now >= nextMisc_) {
                nextMisc_ = now + kMiscEvery;
                check(mosq().loop_misc(client_.get()), now);
            }
            if (state_ == State::Connected) pump(now);
            break;
        case State::Idle:
        case State::Closed:
            break;
    }
    stepEnd(now);
}

std::uint64_t MqttSink::readWindow() const {
    // At most half the bound in flight: the other half takes the reads that come before the
    // acknowledgement, which with the whole bound in flight would all be dropped. In flight
    // never exceeds the bound, so a record over the bound can always be dropped.
    return std::min<std::uint64_t>(kWindowReads, std::max<std::uint64_t>(1, queue_.limit() / 2));
}

bool MqttSink::windowOpen() const {
    return flightsOut_ < kWindowMessages && queue_.inFlight() < readWindow();
}

void MqttSink::pushRecord(std::size_t stream, std::string_view record) {
    queue_.push(stream, record);
    Stream& s = streams_[stream];
    if (!s.gatheringSince && queue_.pending(stream) > 0) s.gatheringSince = LoopClock::now();
}

void MqttSink::onRead(const TagRead& read) {
    if (options_.noReads || state_ == State::Closed || read.reader >= readerNames_.size()) return;
    record_.clear();
    encodeHeldRead(read, record_, identities_ != nullptr);
    const std::size_t stream = readerStream_[read.reader];
    pushRecord(stream, record_);
    if (state_ == State::Connected &&
        (options_.batchMs == 0 || queue_.pending(stream) >= batchMax_)) {
        const auto now = LoopClock::now();
        publishBatch(stream);
        check(MOSQ_ERR_SUCCESS, now);
    }
}

std::size_t MqttSink::eventStream(std::string_view location) {
    const auto found = eventStreams_.find(location);
    if (found != eventStreams_.end()) return found->second;
    const std::size_t index = queue_.addStream();
    streams_.push_back(
        Stream{options_.prefix + "/events/" + std::string(location), 0, false, {}, {}});
    eventStreams_.emplace(std::string(location), index);
    return index;
}

void MqttSink::publishEvent(std::string_view location, std::string_view json) {
    if (state_ == State::Closed) return;
    const std::size_t stream = eventStream(location);
    pushRecord(stream, json);
    if (state_ == State::Connected) {
        publishBatch(stream);
        check(MOSQ_ERR_SUCCESS, LoopClock::now());
    }
}

// One message off the front of the stream, if the window has room; false when nothing went.
bool MqttSink::publishBatch(std::size_t index) {
    Stream& stream = streams_[index];
    if (client_ == nullptr || lost_ || queue_.pending(index) == 0) return false;
    if (flightsOut_ >= kWindowMessages) return false;
    if (stream.after && queue_.pending(*stream.after) > 0) return false;
    const bool batched = stream.reads && options_.batchMs > 0;
    const std::uint64_t cap = readWindow();
    const std::size_t room =
        static_cast<std::size_t>(cap > queue_.inFlight() ? cap - queue_.inFlight() : 0);
    const std::size_t want = batched ? std::min(batchMax_, queue_.pending(index)) : 1;
    if (room < want) return false;
    payload_.clear();
    if (batched) payload_.push_back('[');
    const std::string_view name =
        stream.reads ? std::string_view(readerNames_[stream.reader]) : std::string_view();
    const std::size_t taken = queue_.take(index, want, [&](std::string_view record) {
        if (batched && payload_.size() > 1) payload_.push_back(',');
        if (stream.reads && !stream.ready) {
            appendHeldReadJson(record, stream.reader, name, payload_, identities_);
        } else {
            payload_.append(record);
        }
    });
    if (batched) payload_.push_back(']');
    if (queue_.pending(index) == 0) stream.gatheringSince.reset();
    int mid = 0;
    stream.flights.push_back(Flight{-1, taken, false});
    ++flightsOut_;
    publishing_ = index;
    const int rc =
        mosq().publish(client_.get(), &mid, stream.topic.c_str(), static_cast<int>(payload_.size()),
                       payload_.data(), options_.qos, false);
    publishing_.reset();
    if (rc != MOSQ_ERR_SUCCESS) {
        lastError_ = libraryError(rc);
        lost_ = true;
        return false;
    }
    // Unless it has been accepted (and so perhaps already left the list) in the call itself.
    for (auto flight = stream.flights.rbegin(); flight != stream.flights.rend(); ++flight) {
        if (flight->mid == -1) {
            flight->mid = mid;
            if (!flight->accepted) flightStream_[mid] = index;
            break;
        }
    }
    return true;
}

void MqttSink::pump(LoopClock::time_point now) {
    if (state_ != State::Connected) return;
    if (gatewayDue_ ||
        (queue_.dropped() != droppedShown_ && now >= gatewayShownAt_ + kGatewayStatusEvery)) {
        gatewayStatusDue(now);
    }
    publishStatuses();
    // Round the streams so that one busy reader cannot starve the others of the window.
    bool sent = true;
    while (sent && !lost_) {
        sent = false;
        for (std::size_t i = 0; i < streams_.size() && !lost_; ++i) {
            const Stream& stream = streams_[i];
            if (queue_.pending(i) == 0) continue;
            const bool full = queue_.pending(i) >= batchMax_;
            const bool timeUp =
                flushing_ || !stream.reads || options_.batchMs == 0 ||
                (stream.gatheringSince &&
                 now >= *stream.gatheringSince + std::chrono::milliseconds(options_.batchMs));
            if ((full || timeUp) && publishBatch(i)) sent = true;
        }
    }
    check(MOSQ_ERR_SUCCESS, now);
}

void MqttSink::gatewayStatusDue(LoopClock::time_point now) {
    droppedShown_ = queue_.dropped();
    gatewayShownAt_ = now;
    gatewayDue_ = false;
    setStatus(gatewayStatus_,
              R"({"state":"online","dropped":)" + std::to_string(droppedShown_) + "}");
}

void MqttSink::setStatus(std::size_t index, std::string payload) {
    Status& status = statuses_[index];
    if (status.payload == payload && !status.due) return;
    status.payload = std::move(payload);
    status.due = true;
}

void MqttSink::publishStatuses() {
    if (state_ != State::Connected) return;
    for (Status& status : statuses_) {
        if (!status.due || lost_) continue;
        const int rc =
            mosq().publish(client_.get(), nullptr, status.topic.c_str(),
                           static_cast<int>(status.payload.size()), status.payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            lastError_ = libraryError(rc);
            lost_ = true;
            return;
        }
        status.due = false;
    }
}

void MqttSink::onReaderState(std::size_t reader, ReaderState state, std::string_view identity) {
    if (reader >= readerNames_.size() || state_ == State::Closed) return;
    readerStates_[reader] = state;
    std::string payload(kOfflineStatus);
    if (state == ReaderState::Online) {
        payload = R"({"state":"online","identity":)";
        appendJsonString(identity, payload);
        payload += '}';
    }
    if (statuses_[readerStatus_[reader]].payload == payload) return;
    setStatus(readerStatus_[reader], std::move(payload));
    if (state_ == State::Connected) {
        publishStatuses();
        check(MOSQ_ERR_SUCCESS, LoopClock::now());
    }
}

void MqttSink::onRunEnd(std::int64_t) {
    if (end_ != End::Running) return;
    if (abandoned_ || state_ == State::Closed || state_ == State::Idle) {
        finishEnd();
        return;
    }
    for (std::size_t i = 0; i < readerNames_.size(); ++i) {
        if (readerStates_[i] == ReaderState::Online) {
            onReaderState(i, ReaderState::Done, {});
        }
    }
    // The gateway's last online status carries the final count, however recent the drops.
    if (queue_.dropped() != droppedShown_) gatewayDue_ = true;
    flushing_ = true;
    const auto now = LoopClock::now();
    // The broker may well be back while the next retry is still seconds away: the flush
    // tries at once, and again every half second while it lasts.
    backoff_ = kFirstRetry;
    if (state_ == State::Waiting) {
        startConnect(now);
        check(MOSQ_ERR_SUCCESS, now);
    }
    if (state_ != State::Connected && queue_.held() > 0) {
        say("waiting up to " + seconds(kEndFlush) + " for the broker to take " +
            std::to_string(queue_.held()) +
            " held reads and events (a second signal ends at once)");
    }
    end_ = End::Flushing;
    endDeadline_ = now + kEndFlush;
    if (state_ == State::Connected) pump(now);
    stepEnd(now);
}

bool MqttSink::flushed() const {
    if (state_ != State::Connected || gatewayDue_) return false;
    for (const Status& status : statuses_) {
        if (status.due) return false;
    }
    return queue_.held() == 0;
}

void MqttSink::stepEnd(LoopClock::time_point now) {
    if (end_ == End::Flushing) {
        if (!flushed()) {
            if (now >= endDeadline_) finishEnd();
            return;
        }
        int mid = 0;
        if (mosq().publish(client_.get(), &mid, statuses_[gatewayStatus_].topic.c_str(),
                           static_cast<int>(kOfflineStatus.size()), kOfflineStatus.data(), 1,
                           true) == MOSQ_ERR_SUCCESS) {
            offlineMid_ = mid;
            end_ = End::Offline;
            endDeadline_ = now + kEndDisconnect;
        } else {
            end_ = End::Offline;
            endDeadline_ = now;
        }
    }
    if (end_ == End::Offline) {
        if (!offlineAccepted_ && state_ == State::Connected && now < endDeadline_) return;
        if (state_ != State::Connected) {
            finishEnd();
            return;
        }
        closing_ = true;
        mosq().disconnect(client_.get());
        // Sends the DISCONNECT so that the broker drops the will instead of publishing it.
        end_ = End::Disconnecting;
        endDeadline_ = now + kEndDisconnect;
    }
    if (end_ == End::Disconnecting && (lost_ || now >= endDeadline_)) finishEnd();
}

void MqttSink::finishEnd() {
    if (queue_.held() > 0 && stateFile_ != nullptr && saveHeld()) {
        // Kept, not dropped: the next start sends them first.
    } else if (queue_.held() == 0 && stateFile_ != nullptr) {
        // Everything went out, the last run's held ones too.
        stateFile_->remove();
    } else if (queue_.held() > 0) {
        say(std::to_string(queue_.held()) + " held reads and events could not go out", true);
        queue_.dropAll();
    }
    // Unless it said goodbye, the connection just closes: the broker then publishes the will.
    client_.reset();
    state_ = State::Closed;
    end_ = End::Done;
}

namespace {

bool takeLine(std::string_view& text, std::string_view& line) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

bool takeBytes(std::string_view& text, std::size_t size, std::string_view& bytes) {
    if (text.size() < size + 1 || text[size] != '\n') return false;
    bytes = text.substr(0, size);
    text.remove_prefix(size + 1);
    return true;
}

bool readCount(std::string_view text, unsigned long long& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
}

}  // namespace

// Each stream as "TOPIC-SIZE READS COUNT", the topic, then each record as "SIZE" and its
// bytes, every piece on a line of its own; reads are written out as JSON, so that the next run
// needs no reader index to send them.
bool MqttSink::saveHeld() {
    queue_.putBack();
    // Written before anything leaves the queue: a file that cannot be written leaves the
    // records to be counted as dropped.
    std::string text;
    std::uint64_t saved = 0;
    std::vector<std::size_t> taken(streams_.size(), 0);
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        const std::size_t pending = queue_.pending(i);
        if (pending == 0) continue;
        const Stream& stream = streams_[i];
        text += std::to_string(stream.topic.size()) + " " + (stream.reads ? "1" : "0") + " " +
                std::to_string(pending) + "\n" + stream.topic + "\n";
        const std::string_view name =
            stream.reads ? std::string_view(readerNames_[stream.reader]) : std::string_view();
        std::string json;
        taken[i] = queue_.take(i, pending, [&](std::string_view record) {
            json.clear();
            if (stream.reads && !stream.ready) {
                appendHeldReadJson(record, stream.reader, name, json, identities_);
                record = json;
            }
            text += std::to_string(record.size()) + "\n";
            text.append(record);
            text += '\n';
        });
        saved += taken[i];
    }
    std::string error;
    if (!stateFile_->write(text, error)) {
        queue_.putBack();
        stateLost_ = true;
        say("state: " + error + "; the held reads and events cannot be kept", true);
        return false;
    }
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (taken[i] > 0) queue_.accept(i, taken[i]);
    }
    say(std::to_string(saved) + " held reads and events kept in " + stateFile_->path() +
            " for the next start",
        true);
    return true;
}

void MqttSink::keepState(const StateFile& state) {
    stateFile_ = &state;
    std::string text, why;
    const StateFile::Loaded loaded = state.read(text, why);
    if (loaded == StateFile::Loaded::Bad) say("state: " + state.path() + ": " + why, true);
    if (loaded != StateFile::Loaded::Ok) return;
    struct Held {
        std::string topic;
        bool reads;
        std::vector<std::string_view> records;
    };
    std::vector<Held> streams;
    std::string_view rest = text;
    bool good = true;
    std::string_view line;
    while (good && !rest.empty()) {
        good = takeLine(rest, line);
        const std::size_t first = line.find(' '), second = line.find(' ', first + 1);
        unsigned long long topicSize = 0, count = 0;
        std::string_view topic;
        good = good && second != std::string_view::npos &&
               readCount(line.substr(0, first), topicSize) &&
               (line.substr(first + 1, second - first - 1) == "0" ||
                line.substr(first + 1, second - first - 1) == "1") &&
               readCount(line.substr(second + 1), count) && takeBytes(rest, topicSize, topic);
        if (!good) break;
        Held held{std::string(topic), line[first + 1] == '1', {}};
        for (unsigned long long k = 0; good && k < count; ++k) {
            unsigned long long size = 0;
            std::string_view record;
            good = takeLine(rest, line) && readCount(line, size) && takeBytes(rest, size, record);
            if (good) held.records.push_back(record);
        }
        streams.push_back(std::move(held));
    }
    if (!good) {
        const std::string aside = state.path() + ".bad";
        ::rename(state.path().c_str(), aside.c_str());
        say("state: " + state.path() + ": not what a run writes; renamed to " + aside, true);
        return;
    }
    std::uint64_t restored = 0;
    for (Held& held : streams) {
        const std::size_t index = queue_.addStream();
        Stream stream{held.topic, 0, held.reads, {}, {}};
        stream.ready = true;
        streams_.push_back(std::move(stream));
        for (Stream& live : streams_) {
            if (&live != &streams_.back() && live.topic == held.topic) live.after = index;
        }
        // Events of the same place join their earlier run's stream: both are JSON already.
        const std::string eventsPrefix = options_.prefix + "/events/";
        if (!held.reads && held.topic.rfind(eventsPrefix, 0) == 0) {
            eventStreams_[held.topic.substr(eventsPrefix.size())] = index;
        }
        for (const std::string_view record : held.records) pushRecord(index, record);
        restored += held.records.size();
    }
    // The file stays until this run's end has sent them or kept them again, so that a crash,
    // or a run that never starts, loses none.
    if (restored > 0) {
        say(std::to_string(restored) + " held reads and events of the last run from " +
            state.path() + " go out first");
    }
}

bool MqttSink::reconfigure(const MqttOptions& options, std::optional<std::string> password) {
    const bool same = options.host == options_.host && options.port == options_.port &&
                      options.tls == options_.tls && options.user == options_.user &&
                      password == password_ && options.caFile == options_.caFile &&
                      options.certFile == options_.certFile &&
                      options.keyFile == options_.keyFile && options.clientId == options_.clientId;
    if (same || end_ != End::Running) return false;
    options_.host = options.host;
    options_.port = options.port;
    options_.tls = options.tls;
    options_.user = options.user;
    options_.caFile = options.caFile;
    options_.certFile = options.certFile;
    options_.keyFile = options.keyFile;
    options_.clientId = options.clientId;
    password_ = std::move(password);
    statuses_[gatewayStatus_].topic = options_.prefix + "/gateway/" + options_.clientId;
    // As a loss, without its wait: what was in flight goes back into the queue, in order.
    dropClient();
    const auto now = LoopClock::now();
    state_ = State::Waiting;
    retryAt_ = now;
    backoff_ = kFirstRetry;
    everConnected_ = false;
    say("reconnecting to " + where() + " with the new settings" +
        (queue_.held() ? " (" + std::to_string(queue_.held()) + " held)" : ""));
    return true;
}

void MqttSink::abandon() {
    abandoned_ = true;
    if (end_ != End::Running) finishEnd();
}

void MqttSink::appendStatus(std::string& line) const {
    line += "  mqtt dropped " + std::to_string(dropped());
}

void MqttSink::appendSummary(std::string& text) const {
    text += "mqtt: " + std::to_string(dropped()) + " dropped\n";
}

void MqttSink::appendMetrics(MetricSink& sink) const {
    sink.family("rfid_mqtt_connected", "1 while the broker is connected, else 0",
                MetricKind::Gauge);
    sink.sample(connected() ? 1 : 0);
    sink.family("rfid_mqtt_queued_messages", "Records held for the broker, waiting or in flight",
                MetricKind::Gauge);
    sink.sample(static_cast<double>(held()));
    sink.family("rfid_mqtt_dropped_total", "Records given up past the queue's bound or at the end",
                MetricKind::Counter);
    sink.sample(static_cast<double>(dropped()));
}

void MqttSink::appendProblems(std::vector<std::string>& problems) const {
    if (!connected()) problems.push_back("mqtt: not connected to " + where());
}
