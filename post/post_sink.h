// Posts a run's records to an HTTP receiver through libcurl's multi interface, inside the
// run's one poll loop: the library's sockets and its timer are the loop's descriptors and one
// more deadline, so nothing of ours waits or runs beside the loop (host names are resolved by
// the library's own resolver thread, which wakes the loop through a descriptor). What to send
// and when is PostLink's; this is only the transfer.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/loop_participant.h"
#include "post/header_line.h"
#include "post/post_link.h"
#include "post/post_options.h"
#include "records/run_control.h"
#include "records/run_observer.h"
#include "records/tag_identities.h"
#include "state/state_file.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

class PostSink final : public RunObserver, public LoopParticipant {
  public:
    // The longest the run's end waits for the receiver to take what is held.
    static constexpr std::chrono::seconds kEndGrace{5};
    // The most of an answer's body that is read; the rest is not (the connection is closed).
    static constexpr std::size_t kAnswerBytes = 64 * 1024;

    // `readerNames` in the order of the reads' reader index; `headers` go with every request
    // (those of the header file among them: their values are never written anywhere else).
    // With `reads` off only postEvent() gives records. Lines go to `control` as "post: ...".
    // Check the options with makePostSink, which builds it.
    PostSink(const PostOptions& options, std::vector<std::string> readerNames,
             std::vector<HeaderLine> headers, bool reads, RunControl& control);
    ~PostSink() override;

    PostSink(const PostSink&) = delete;
    PostSink& operator=(const PostSink&) = delete;

    void setQuiet(bool quiet) { quiet_ = quiet; }
    // With --gs1: reads carry their tag's identity (the identities hear each read before this
    // sink). Set before the run begins.
    void setIdentities(const TagIdentities* identities) { identities_ = identities; }
    // One presence event, a JSON object.
    void postEvent(std::string_view json);
    PostFigures figures() const { return link_.figures(); }
    // Records held by an earlier run, before this one's first (see PostLink::setKeeper).
    void addHeld(std::string_view json) { link_.add(json, LoopClock::now()); }
    // Where what is still held at the end goes instead of being given up.
    void setKeeper(std::function<void(std::string_view json)> keeper) {
        link_.setKeeper(std::move(keeper));
    }
    // What outlives the run: the records of the last run in `state` go first, before this
    // run's; the file stays until this run's end has delivered them or kept them again
    // (rewritten), so that a crash or a run that never starts loses none. Before the run.
    void keepState(const StateFile& state);
    static constexpr const char* kStateName = "post";
    static constexpr int kStateVersion = 1;
    // Records were lost that were meant to be kept (the state file could not be written).
    bool lostRecords() const override { return stateLost_; }

    // RunObserver
    void onRead(const TagRead& read) override;
    void onReaderAdded(std::size_t reader, std::string_view name) override;
    void onRunEnd(std::int64_t endUs) override;
    // "  post held N dropped N" and "post: N delivered in N batches, ...".
    void appendStatus(std::string& line) const override;
    void appendSummary(std::string& text) const override;
    // rfid_post_delivered_total, rfid_post_held_records, rfid_post_dropped_total{why},
    // rfid_post_retries_total; and a problem while deliveries fail.
    void appendMetrics(MetricSink& sink) const override;
    void appendProblems(std::vector<std::string>& problems) const override;

    // LoopParticipant
    void addPollFds(std::vector<pollfd>& fds) override;
    void onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) override;
    std::optional<LoopClock::time_point> nextDeadline() const override;
    void advance(LoopClock::time_point now) override;
    bool drained() const override { return link_.drained(); }
    void abandon() override;

  private:
    // The end is over: what was kept goes to the state file, or the file goes (all delivered).
    void saveState();

    const StateFile* stateFile_ = nullptr;
    std::string kept_;  // JSON Lines handed to the keeper at the end
    bool stateSaved_ = false;
    bool stateLost_ = false;
    struct Socket {
        int fd;
        short events;
    };

    static int onSocket(CURL*, int fd, int what, void* self, void*);
    static int onTimer(CURLM*, long ms, void* self);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);

    void add(std::string_view json);
    void pump(LoopClock::time_point now);
    void start(const PostBatch& batch);
    void collect(LoopClock::time_point now);
    void finished(int result, LoopClock::time_point now);
    void cancel();
    void endIfGivenUp();
    void say(const std::string& line, bool problem);

    PostLink link_;
    std::vector<std::string> readerNames_;
    const TagIdentities* identities_ = nullptr;
    std::vector<HeaderLine> headers_;
    bool reads_;
    RunControl& control_;
    bool quiet_ = false;
    std::string where_;  // scheme://host:port, for lines: never the path, a query or a login
    std::string json_;

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* requestHeaders_ = nullptr;  // of the transfer going on
    char error_[256] = {};
    bool transferring_ = false;
    std::vector<Socket> sockets_;
    std::optional<LoopClock::time_point> timer_;
    std::string answer_;
    bool answerCut_ = false;
    std::optional<std::chrono::milliseconds> retryAfter_;

    std::string failing_;  // the kind of the last failure, while failures go on
    bool givenUpTold_ = false;
};

// The sink of a run with --post: the URL checked by libcurl's own parser, the header file
// read, the library set up; or nullptr with one line in `error`.
std::unique_ptr<PostSink> makePostSink(const PostOptions& options,
                                       std::vector<std::string> readerNames, bool reads,
                                       RunControl& control, std::string& error);
