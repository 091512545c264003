// Publishes a run to an MQTT broker through libmosquitto, inside the run's one poll loop:
// reads (batched per reader), presence events, and the retained statuses of the readers and of
// the gateway itself. What the broker has not accepted waits in a bounded RecordQueue, so an
// outage costs nothing but memory until the bound, and every read dropped past it is counted.
// At the run's end what is held goes out as a phase of the same loop (a few seconds at most),
// so that everything else, the live view among it, is still served meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "loop/loop_participant.h"
#include "mqtt/mqtt_options.h"
#include "queue/record_queue.h"
#include "records/run_control.h"
#include "records/run_observer.h"
#include "records/tag_identities.h"
#include "state/state_file.h"

struct mosquitto;

// The library's client, destroyed by its owner alone.
struct MosquittoDestroy {
    void operator()(mosquitto* client) const;
};
using MosquittoClient = std::unique_ptr<mosquitto, MosquittoDestroy>;

class MqttSink final : public RunObserver, public LoopParticipant {
  public:
    // The held reads' file in the state folder, and the version of what it holds.
    static constexpr const char* kStateName = "mqtt-held";
    static constexpr int kStateVersion = 1;

    // `readerNames` in the order of the reads' reader index. `password` is sent with
    // options.user (see resolveMqttPassword). State changes of the link go to `log` as
    // "mqtt: ..." lines; nullptr keeps them back.
    MqttSink(const MqttOptions& options, std::vector<std::string> readerNames,
             std::optional<std::string> password, std::ostream* log);
    ~MqttSink() override;

    MqttSink(const MqttSink&) = delete;
    MqttSink& operator=(const MqttSink&) = delete;

    // The first connection, made before any reader is started: waits at most `timeout` for
    // the broker to accept the login. False with one line in `error` (no line end) when the
    // login was refused, the broker could not be reached or the TLS check failed.
    bool connect(std::chrono::milliseconds timeout, std::string& error);

    // One presence event, a JSON object, for PREFIX/events/LOCATION.
    void publishEvent(std::string_view location, std::string_view json);

    // With --gs1: reads carry their tag's identity (the identities hear each read before this
    // sink). Set before the run begins.
    void setIdentities(const TagIdentities* identities) { identities_ = identities; }
    // Under --quiet only the troubles ("lost the broker") are told.
    void setQuiet(bool quiet) { quiet_ = quiet; }
    // Where the state lines go once the run has begun, instead of `log` (the run keeps its
    // status line apart from them).
    void setControl(RunControl& control) { control_ = &control; }

    // What the queue still holds when the run ends goes to `state` (not owned) instead of
    // being dropped, and what an earlier run left there goes out first, in its order (a bad
    // file is put aside with one line). Before the run starts.
    void keepState(const StateFile& state);
    // A reload's settings: when the connection's own (broker, TLS, login, client id) changed,
    // the link is dropped and made again with them, the queue kept; true then.
    bool reconfigure(const MqttOptions& options, std::optional<std::string> password);

    std::uint64_t dropped() const { return queue_.dropped(); }
    std::uint64_t held() const { return queue_.held(); }
    bool connected() const { return state_ == State::Connected; }

    // RunObserver
    void onRead(const TagRead& read) override;
    void onReaderAdded(std::size_t reader, std::string_view name) override;
    void onReaderState(std::size_t reader, ReaderState state, std::string_view identity) override;
    // Begins the last delivery: what is still held goes out (the broker waited for a few
    // seconds at most), then the gateway's offline status, then a clean disconnect; drained()
    // says when that is over. Reads that could not go out are counted as dropped.
    void onRunEnd(std::int64_t endUs) override;
    // "  mqtt dropped N" and "mqtt: N dropped".
    void appendStatus(std::string& line) const override;
    void appendSummary(std::string& text) const override;
    // rfid_mqtt_connected, rfid_mqtt_queued_messages, rfid_mqtt_dropped_total.
    void appendMetrics(MetricSink& sink) const override;
    // "mqtt: not connected to HOST:PORT" while the broker is away.
    void appendProblems(std::vector<std::string>& problems) const override;

    // LoopParticipant
    void addPollFds(std::vector<pollfd>& fds) override;
    void onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) override;
    std::optional<LoopClock::time_point> nextDeadline() const override;
    void advance(LoopClock::time_point now) override;
    bool drained() const override { return end_ == End::Done; }
    // Nothing more is published or waited for; what is held counts as dropped, and the
    // connection just closes, so that the broker publishes the will (offline).
    void abandon() override;

    bool lostRecords() const override { return stateLost_; }

  private:
    enum class State { Idle, Connecting, Connected, Waiting, Closed };
    // The run's end: flushing what is held, then the offline status, then the disconnect.
    enum class End { Running, Flushing, Offline, Disconnecting, Done };
    struct Flight {
        int mid;
        std::size_t records;
        bool accepted;
    };
    struct Stream {
        std::string topic;
        std::size_t reader;  // for read streams
        bool reads;          // reads are batched; events go one per message
        std::optional<LoopClock::time_point> gatheringSince;
        std::deque<Flight> flights;
        bool ready = false;  // records are JSON already (an earlier run's, from the state)
        // The earlier run's stream of the same topic, which goes out first.
        std::optional<std::size_t> after = std::nullopt;
    };
    struct Status {
        std::string topic;
        std::string payload;
        bool due = false;
    };

    static void handleConnect(mosquitto*, void* self, int rc);
    static void handleDisconnect(mosquitto*, void* self, int rc);
    static void handlePublish(mosquitto*, void* self, int mid);
    static void handleLog(mosquitto*, void* self, int level, const char* text);

    bool startConnect(LoopClock::time_point now);
    int pollFd() const;
    short pollEvents() const;
    void service(short revents, LoopClock::time_point now);
    bool flushed() const;
    void stepEnd(LoopClock::time_point now);
    void finishEnd();
    // The client gone and what was in flight back in the queue, in order.
    void dropClient();
    void lose(const std::string& why, LoopClock::time_point now);
    void check(int rc, LoopClock::time_point now);  // after a library call
    void onConnected(LoopClock::time_point now);
    void pump(LoopClock::time_point now);
    bool publishBatch(std::size_t stream);
    std::uint64_t readWindow() const;
    bool windowOpen() const;
    void publishStatuses();
    void setStatus(std::size_t index, std::string payload);
    void gatewayStatusDue(LoopClock::time_point now);
    void pushRecord(std::size_t stream, std::string_view record);
    std::size_t eventStream(std::string_view location);
    std::string where() const;
    int serviceSocket(short revents);       // the library's read and write after a poll
    std::string failureLine(int rc) const;  // why the first connection failed, one line
    void say(const std::string& line, bool problem = false);
    // The held records into the state file instead of the drop count; false when none are.
    bool saveHeld();

    MqttOptions options_;
    std::vector<std::string> readerNames_;
    std::optional<std::string> password_;
    std::ostream* log_;
    bool quiet_ = false;
    RunControl* control_ = nullptr;
    const TagIdentities* identities_ = nullptr;
    bool abandoned_ = false;
    bool stateLost_ = false;  // held reads meant for the state file were lost
    End end_ = End::Running;
    LoopClock::time_point endDeadline_{};

    MosquittoClient client_;
    State state_ = State::Idle;
    bool lost_ = false;     // set by callbacks; acted on once the library call returned
    int connackCode_ = -1;  // the broker's answer to the login
    int disconnectCode_ = 0;
    int connectErrno_ = 0;   // what the first handshake write met (TLS), see startConnect
    std::string lastError_;  // the library's last error text (TLS failures say why there)
    bool everConnected_ = false;
    bool flushing_ = false;
    bool closing_ = false;
    std::optional<std::size_t> publishing_;  // the stream whose message is being handed over
    LoopClock::time_point connectStarted_{};
    LoopClock::time_point retryAt_{};
    std::chrono::milliseconds backoff_;
    LoopClock::time_point nextMisc_{};

    RecordQueue queue_;
    std::vector<Stream> streams_;
    std::map<std::string, std::size_t, std::less<>> eventStreams_;
    std::unordered_map<int, std::size_t> flightStream_;  // mid -> stream
    std::size_t flightsOut_ = 0;                         // messages in flight
    std::size_t batchMax_;
    std::string payload_;
    std::string record_;

    std::vector<Status> statuses_;
    std::size_t gatewayStatus_ = 0;          // the gateway's own, in statuses_
    std::vector<std::size_t> readerStatus_;  // per reader, in statuses_
    std::vector<std::size_t> readerStream_;  // per reader, its reads' stream
    std::vector<ReaderState> readerStates_;
    std::uint64_t droppedShown_ = 0;
    LoopClock::time_point gatewayShownAt_{};
    bool gatewayDue_ = false;
    std::optional<int> offlineMid_;
    bool offlineAccepted_ = false;
    const StateFile* stateFile_ = nullptr;
};

// The sink of a run with --mqtt, connected before any reader is started (waiting at most
// `connectTimeout` seconds), or nullptr with one line in `error`. Under `quiet` only the
// troubles are told.
std::unique_ptr<MqttSink> connectMqttSink(const MqttOptions& options,
                                          std::vector<std::string> readerNames, bool quiet,
                                          double connectTimeout, std::ostream& log,
                                          std::string& error);

// The password for options.user: the first line of --mqtt-password-file when given (it wins),
// else `environment` (RFID_MQTT_PASSWORD's value, nullptr when unset), else none. False with
// one line in `error` when the file cannot be read.
bool resolveMqttPassword(const MqttOptions& options, const char* environment,
                         std::optional<std::string>& password, std::string& error);

// The read as the queue holds it (compact: raw fields, not text) and back as its JSON object.
// With --gs1 the held read also keeps its tag id (`withTag`), and the object carries the
// identity that `identities` knows for it.
void encodeHeldRead(const TagRead& read, std::string& out, bool withTag = false);
void appendHeldReadJson(std::string_view held, std::size_t reader, std::string_view readerName,
                        std::string& out, const TagIdentities* identities = nullptr);
