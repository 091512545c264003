// rfid-log --http: health, Prometheus metrics, a REST snapshot of the readers and tags, a live
// stream of Server-Sent Events and the dashboard, served by libmicrohttpd inside the run's one
// poll loop. The library runs in its epoll mode without a thread of its own: the loop polls its
// one epoll descriptor and lets it run, so that neither a slow client nor a thousand of them
// ever slows the readers. A stream client that has nothing to send is suspended and resumed
// when something comes for it; each holds at most StreamQueue::kLimit unsent bytes, and one
// that falls further behind is disconnected and counted.
//
// Everything shown is read at the moment of asking from the run's own counters: the gateway's
// readers and output, the tag table, what the parts give as metrics and problems
// (records/run_observer.h), where presence places a tag (records/tag_places.h), and the few
// per-tag figures only the web shows (web/tag_figures.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"
#include "loop/loop_participant.h"
#include "loop/unique_fd.h"
#include "records/run_observer.h"
#include "records/tag_identities.h"
#include "records/tag_places.h"
#include "records/tag_table.h"
#include "web/event_stream.h"
#include "web/tag_figures.h"
#include "web/web_options.h"

struct MHD_Daemon;
struct MHD_Connection;

// What a path is, before its method or its token are looked at.
enum class WebRoute { Asset, Healthz, Metrics, Readers, Tags, Events, Stream, Run, NotFound };
WebRoute webRoute(std::string_view path);
// Every path answers these methods only (a HEAD as its GET, without the body).
constexpr const char* kWebAllowedMethods = "GET, HEAD";

// "Bearer TOKEN" against the token, in time that does not depend on where they differ.
bool bearerMatches(const char* authorization, std::string_view token);

class WebSink final : public RunObserver, public LoopParticipant {
  public:
    static constexpr auto kStatusInterval = std::chrono::seconds(1);
    static constexpr auto kRowsInterval = std::chrono::milliseconds(250);
    static constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
    // A connection that has not sent a whole request head this long after it opened, or after
    // its last request, is closed: a client sending a byte a second holds a slot no longer.
    static constexpr auto kHeadTimeout = std::chrono::seconds(10);
    // How often the connections waiting for a head are looked at.
    static constexpr auto kSweepInterval = std::chrono::milliseconds(250);
    // Request heads above this get 431.
    static constexpr std::size_t kHeadLimit = 8 * 1024;
    // Connections above --http-max-clients still get their 503 up to this many more; beyond,
    // the library closes them as they come.
    static constexpr std::size_t kOverflowConnections = 16;
    // Presence events kept for /api/v1/events, so that a page opened later shows them.
    static constexpr std::size_t kEventsKept = 100;
    // At the run's end the stream clients get what they hold, for this long at most.
    static constexpr auto kEndLimit = std::chrono::seconds(2);

    ~WebSink() override;
    WebSink(const WebSink&) = delete;
    WebSink& operator=(const WebSink&) = delete;

    // Listening, the token read and the certificate loaded, before any reader starts; nullptr
    // with one line in `error` when any of it failed. `gateway` and `tags` are the run's.
    static std::unique_ptr<WebSink> open(const WebOptions& options, const Gateway& gateway,
                                         const TagTable& tags, std::string& error);

    // With --events: where the tags are, and each event for the stream.
    void setPlaces(const TagPlaces& places) { places_ = &places; }
    // With --gs1: the tags' identities, which the tags and the stream's reads then carry.
    void setIdentities(const TagIdentities* identities) { identities_ = identities; }
    void publishEvent(std::string_view epc, std::string_view json);

    // The port listened on (the one given, or the system's pick for 0).
    std::uint16_t port() const { return port_; }

    // RunObserver
    void onRead(const TagRead& read) override;
    void onReaderState(std::size_t reader, ReaderState state, std::string_view identity) override;
    void onRunEnd(std::int64_t endUs) override;
    // rfid_build_info, rfid_start_time_seconds, rfid_http_clients,
    // rfid_http_stream_dropped_total.
    void appendMetrics(MetricSink& sink) const override;

    // LoopParticipant
    void addPollFds(std::vector<pollfd>& fds) override;
    void onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) override;
    std::optional<LoopClock::time_point> nextDeadline() const override;
    void advance(LoopClock::time_point now) override;
    bool drained() const override { return abandoned_ || (ending_ && streams_.empty()); }
    void abandon() override;

  private:
    struct Connection;
    struct StreamClient;
    struct Reply;

    WebSink(const WebOptions& options, const Gateway& gateway, const TagTable& tags);
    bool start(std::string& error);

    // The library's callbacks, which reach the members below.
    friend struct WebCallbacks;

    int answer(MHD_Connection* connection, const char* url, const char* method);
    // A HEAD gets the same answer; the library leaves the body out.
    int queue(MHD_Connection* connection, const Reply& reply);
    int openStream(MHD_Connection* connection, bool head);
    std::string readersJson() const;
    std::string tagsJson(std::string_view prefix) const;
    void appendTagRow(TagId id, std::int64_t nowUs, std::string& out) const;
    void offer(StreamClient& client, std::string_view bytes);
    void drop(StreamClient& client, bool count);
    void broadcast(std::string_view bytes, bool toReadsOnly);
    void sendStatus();
    void sendRows();
    void closeStalled(LoopClock::time_point now);
    void run();

    WebOptions options_;
    const Gateway& gateway_;
    const TagTable& tags_;
    const TagPlaces* places_ = nullptr;
    const TagIdentities* identities_ = nullptr;
    std::vector<TagId> rowsLeft_;  // tag rows a big field left for the next tick
    std::string token_;
    std::string cert_, key_;  // PEM text, alive as long as the daemon
    UniqueFd listener_;       // until the daemon has it
    std::uint16_t port_ = 0;
    MHD_Daemon* daemon_ = nullptr;
    int epollFd_ = -1;

    TagFigures figures_;
    std::vector<Connection*> connections_;
    std::vector<StreamClient*> streams_;
    std::size_t readStreams_ = 0;  // streams that take every read
    std::uint64_t streamDropped_ = 0;
    std::string event_;                     // one event's bytes, built once for every client
    std::deque<std::string> recentEvents_;  // the JSON objects, oldest first

    LoopClock::time_point nextStatus_{};
    LoopClock::time_point nextRows_{};
    LoopClock::time_point nextKeepAlive_{};
    LoopClock::time_point nextSweep_{};
    bool statusDue_ = false;
    bool wake_ = false;  // a suspended stream has something now
    bool ending_ = false;
    bool abandoned_ = false;
    LoopClock::time_point endBy_{};
};
