/*
 * Turns records into JSON, hands them to link_ and carries the batches link_ releases to the
 * receiver, one libcurl transfer at a time. libcurl reports its sockets and timer through
 * callbacks, the poll loop drives them through onPoll and advance, and collect passes a completed
 * transfer to finished, which tells link_ the outcome and starts what is due next. transferring_
 * guards the single easy handle and the request data it points to. Once link_ is drained,
 * endIfGivenUp stops the transfer and settles the state file. keepState belongs before the first
 * record, so that restored ones go ahead of it.
 */
#include "post/post_sink.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "generated/rfid_version.h"
#include "post/curl_library.h"
#include "records/record_format.h"

namespace {

// Set by makePostSink before anything else here runs.
const CurlLibrary* library = nullptr;
// Dereferences without a check, so library has to be set first, by makePostSink or by the
// constructor. The pointer is shared by all sinks in the process.
const CurlLibrary& curl() { return *library; }

std::string seconds(std::chrono::milliseconds ms) {
    const auto whole = ms.count() / 1000, tenths = ms.count() % 1000 / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

std::string records(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

// The URL's scheme, host and port: what lines may show of it.
bool readUrl(const std::string& url, std::string& where, bool& isName, std::string& error) {
    CURLU* parsed = curl().url();
    if (parsed == nullptr) throw std::bad_alloc();
    // Yields an empty string for a part the URL lacks. The text is allocated by libcurl, so it is
    // copied and then released with libcurl's own free.
    const auto part = [&](CURLUPart which, unsigned flags = 0) {
        char* text = nullptr;
        std::string value;
        if (curl().url_get(parsed, which, &text, flags) == CURLUE_OK && text != nullptr) {
            value = text;
        }
        curl().free(text);
        return value;
    };
    bool ok = curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (!ok) {
        error = "post: --post is no URL libcurl can take";
    } else {
        const std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
        where = scheme + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6, and
        // only its return value matters here.
        in6_addr ignored{};
        const std::string bare =
            host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
        // libcurl returns an IPv6 host in brackets, which inet_pton does not accept. "[::1]" is
        // tried as "::1" and counts as an address; "localhost" fails both tries and counts as a
        // name.
        isName = inet_pton(AF_INET, bare.c_str(), &ignored) != 1 &&
                 inet_pton(AF_INET6, bare.c_str(), &ignored) != 1;
    }
    curl().url_cleanup(parsed);
    return ok;
}

}  // namespace

// Checks in order of dependence: the library first, since parsing the URL already calls it, then
// the URL, the resolver, and the headers. The first failure sets error and returns nullptr, before
// any transfer handle exists.
std::unique_ptr<PostSink> makePostSink(const PostOptions& options,
                                       std::vector<std::string> readerNames, bool reads,
                                       RunControl& control, std::string& error) {
    library = curlLibrary(error);
    if (library == nullptr) return nullptr;
    std::string where;
    bool isName = false;
    if (!readUrl(options.url, where, isName, error)) return nullptr;
    const curl_version_info_data* version = curl().version_info(CURLVERSION_NOW);
    // An address needs no lookup, so a libcurl without the asynchronous resolver is still accepted
    // for one.
    if (isName && (version->features & CURL_VERSION_ASYNCHDNS) == 0) {
        // Resolving in the loop would stop every reader for as long as the name takes.
        error =
            "post: this libcurl resolves host names in the caller's thread; give the "
            "receiver's address instead of its name";
        return nullptr;
    }
    std::vector<HeaderLine> headers;
    for (const std::string& text : options.headers) {
        HeaderLine header;
        std::string why;
        if (!parseHeaderLine(text, header, why)) {
            error = "post: a --post-header " + why;
            return nullptr;
        }
        headers.push_back(std::move(header));
    }
    if (!options.headerFile.empty()) {
        std::ifstream file(options.headerFile, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        // Tests file and not text: inserting an empty file's buffer sets the fail bit on text
        // only, so an empty header file still goes on to parseHeaderFile.
        if (!file) {
            error = "post: cannot read the header file " + options.headerFile + ": " +
                    std::strerror(errno);
            return nullptr;
        }
        std::vector<HeaderLine> secret;
        std::string why;
        if (!parseHeaderFile(text.str(), secret, why)) {
            error = "post: the header file " + options.headerFile + ": " + why;
            return nullptr;
        }
        // Appended after the --post-header lines, so start sends them in that order. From here on
        // both kinds are handled alike.
        for (auto& header : secret) headers.push_back(std::move(header));
    }
    auto sink = std::make_unique<PostSink>(options, std::move(readerNames), std::move(headers),
                                           reads, control);
    return sink;
}

// Sets on the easy handle what stays the same for the whole run; start adds only the headers and
// body of one batch. The handle is reused, which lets libcurl keep the connection between batches.
PostSink::PostSink(const PostOptions& options, std::vector<std::string> readerNames,
                   std::vector<HeaderLine> headers, bool reads, RunControl& control)
    : link_(PostLinkSettings{std::chrono::milliseconds(options.batchMs),
                             static_cast<std::size_t>(options.batchBytes), options.gzip,
                             options.queueLimit, options.clientId}),
      readerNames_(std::move(readerNames)),
      headers_(std::move(headers)),
      reads_(reads),
      control_(control) {
    // Made by makePostSink, which has opened the library; a sink made otherwise opens it here.
    std::string failure;
    if (library == nullptr && (library = curlLibrary(failure)) == nullptr) {
        throw std::runtime_error(failure);
    }
    bool isName = false;
    std::string ignored;
    readUrl(options.url, where_, isName, ignored);
    multi_ = curl().multi_init();
    easy_ = curl().easy_init();
    if (multi_ == nullptr || easy_ == nullptr) throw std::bad_alloc();
    // The callbacks get this as a raw pointer, so the sink must stay at one address while multi_
    // lives. The deleted copy operations keep it there.
    curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &PostSink::onSocket);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &PostSink::onTimer);
    curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

    // libcurl reads a timeout of 0 as no limit, so the value is held at 1 ms or more: 2.5 s gives
    // 2500, and 0.0004 s gives 1 instead of 0.
    const auto timeoutMs = static_cast<long>(std::max(1.0, options.timeoutSeconds * 1000));
    curl().easy_setopt(easy_, CURLOPT_URL, options.url.c_str());
    curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy_, CURLOPT_POST, 1L);
    // A redirect is not followed: its 3xx status goes to link_ as the receiver's answer, and the
    // records and secret headers are not sent on to another place.
    curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // A resolve still going on when the run ends is left to its thread, not waited for.
    curl().easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
    // The receiver is the URL's host, whatever the environment's proxy variables say.
    curl().easy_setopt(easy_, CURLOPT_PROXY, "");
    curl().easy_setopt(easy_, CURLOPT_USERAGENT, "rfid-log/" RFID_VERSION);
    // libcurl writes its message here and requires CURL_ERROR_SIZE bytes, which is 256, the size
    // of error_. The buffer must live as long as the handle uses it.
    curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &PostSink::onBody);
    curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &PostSink::onHeader);
    curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl().easy_setopt(easy_, CURLOPT_CAINFO, options.caFile.c_str());
    if (!options.certFile.empty()) {
        curl().easy_setopt(easy_, CURLOPT_SSLCERT, options.certFile.c_str());
        curl().easy_setopt(easy_, CURLOPT_SSLKEY, options.keyFile.c_str());
    }
    // Put in front of the configured headers. With gzip the encoding goes to index 1, directly
    // after the content type, so this insertion has to come first.
    headers_.insert(headers_.begin(), HeaderLine{"Content-Type", "application/json"});
    if (options.gzip) headers_.insert(headers_.begin() + 1, HeaderLine{"Content-Encoding", "gzip"});
}

// cancel detaches the easy handle before either handle is destroyed, and the header list goes last
// because the easy handle points to it. Callbacks made during cleanup still find sockets_ and
// timer_ alive.
PostSink::~PostSink() {
    cancel();
    curl().multi_cleanup(multi_);
    curl().easy_cleanup(easy_);
    curl().slist_free_all(requestHeaders_);
}

// Keeps at most one entry per descriptor, so that the loop polls it once. A repeated report for a
// known descriptor replaces its events.
int PostSink::onSocket(CURL*, int fd, int what, void* self, void*) {
    auto& sockets = static_cast<PostSink*>(self)->sockets_;
    const auto found = std::find_if(sockets.begin(), sockets.end(),
                                    [fd](const Socket& socket) { return socket.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
        if (found != sockets.end()) sockets.erase(found);
        return 0;
    }
    // CURL_POLL_INOUT has both bits set, so it gives POLLIN | POLLOUT without a case of its own.
    const short events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                            ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    if (found != sockets.end()) {
        found->events = events;
    } else {
        sockets.push_back(Socket{fd, events});
    }
    return 0;
}

// libcurl has one timer per multi handle: a new value replaces the old one and -1 removes it. A
// value of 0 makes the deadline now, so the next advance serves it; libcurl is not called back
// from in here.
int PostSink::onTimer(CURLM*, long ms, void* self) {
    auto& timer = static_cast<PostSink*>(self)->timer_;
    if (ms < 0) {
        timer.reset();
    } else {
        timer = LoopClock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
}

std::size_t PostSink::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<PostSink*>(self);
    const std::size_t bytes = size * count;
    // Cannot wrap below zero, because the append never takes answer_ past kAnswerBytes. With 60000
    // bytes held and 16384 arriving, room is 5536: that much is kept and the transfer is cut.
    const std::size_t room = kAnswerBytes - sink->answer_.size();
    sink->answer_.append(data, std::min(bytes, room));
    if (bytes <= room) return bytes;
    // The status is known by now; the rest of a huge or endless answer is not worth waiting
    // for, and the connection it came on is closed with the transfer.
    sink->answerCut_ = true;
    // Ends the transfer with CURLE_WRITE_ERROR. answerCut_ is what lets finished tell this
    // intended stop from a real failure.
    return CURL_WRITEFUNC_ERROR;
}

std::size_t PostSink::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* sink = static_cast<PostSink*>(self);
    // libcurl does not end the header line with a zero byte, so its length has to come from size
    // and count.
    const std::string_view line(data, size * count);
    // A new status line starts another answer (after an interim one): its headers alone count.
    if (line.rfind("HTTP/", 0) == 0) sink->retryAfter_.reset();
    constexpr std::string_view kRetryAfter = "retry-after:";
    if (line.size() > kRetryAfter.size()) {
        std::string name(line.substr(0, kRetryAfter.size()));
        // Header names are case-insensitive. Only ASCII letters are folded, so the locale has no
        // influence on the match.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
        if (name == kRetryAfter) {
            std::string_view value = line.substr(kRetryAfter.size());
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
                value.remove_suffix(1);
            }
            // The header may hold a date in place of seconds, and turning a date into a wait takes
            // the wall clock, not LoopClock.
            sink->retryAfter_ = parseRetryAfter(value, std::time(nullptr));
        }
    }
    // The full length is returned for ignored headers too, since libcurl treats another count as
    // an error and ends the transfer.
    return size * count;
}

void PostSink::add(std::string_view json) {
    const auto now = LoopClock::now();
    link_.add(json, now);
    if (!transferring_) pump(now);
}

// Reads with a reader index that has no name yet are left out, as are all reads when reads_ is
// off. json_ is a member so that its storage is used again from read to read.
void PostSink::onRead(const TagRead& read) {
    if (!reads_ || read.reader >= readerNames_.size()) return;
    json_.clear();
    if (identities_ != nullptr) {
        const Gs1Texts gs1 = identities_->texts(read.tag);
        appendReadJson(read, readerNames_[read.reader], json_, &gs1);
    } else {
        appendReadJson(read, readerNames_[read.reader], json_);
    }
    add(json_);
}

void PostSink::postEvent(std::string_view json) { add(json); }

void PostSink::onReaderAdded(std::size_t reader, std::string_view name) {
    // Indexes may arrive with gaps: with 3 names, reader 5 grows the list to 6 and leaves 3 and 4
    // with empty names.
    if (reader >= readerNames_.size()) readerNames_.resize(reader + 1);
    readerNames_[reader] = std::string(name);
}

// beginEnd starts the grace period before pump asks for a batch, so that link_ decides with the
// end in mind. The waiting line appears only if deliveries were already failing.
void PostSink::onRunEnd(std::int64_t) {
    const auto now = LoopClock::now();
    link_.beginEnd(now, kEndGrace);
    const PostFigures figures = link_.figures();
    if (figures.held > 0 && !failing_.empty()) {
        say("waiting up to " + seconds(kEndGrace) + " for " + where_ + " to take " +
                records(figures.held) + " held (a second signal ends at once)",
            false);
    }
    pump(now);
    // Nothing held: the end is over at once, and the loop may end before it asks again.
    endIfGivenUp();
}

void PostSink::pump(LoopClock::time_point now) {
    if (transferring_) return;
    if (const PostBatch* batch = link_.next(now)) start(*batch);
}

// Call only while no transfer is going on: the old header list is freed and the easy handle's
// options are changed here.
void PostSink::start(const PostBatch& batch) {
    curl().slist_free_all(requestHeaders_);
    requestHeaders_ = nullptr;
    const auto append = [&](const std::string& line) {
        // On failure slist_append returns null and leaves the old list intact. Assigning only
        // after the check keeps requestHeaders_ as its owner, so the destructor can still free it.
        curl_slist* longer = curl().slist_append(requestHeaders_, line.c_str());
        if (longer == nullptr) throw std::bad_alloc();
        requestHeaders_ = longer;
    };
    for (const HeaderLine& header : headers_) append(header.name + ": " + header.value);
    append("X-Batch-Id: " + batch.id);
    append("Expect:");  // the body goes at once, not after an interim answer
    curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, requestHeaders_);
    // libcurl keeps this pointer and does not copy the body, so the batch must stay unchanged in
    // link_ until the transfer ends. The size is given explicitly because a gzip body can contain
    // zero bytes.
    curl().easy_setopt(easy_, CURLOPT_POSTFIELDS, batch.body.data());
    curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(batch.body.size()));
    // What the callbacks collected for the previous answer is cleared before the handle is added;
    // otherwise an old Retry-After or error text could be taken for this batch's.
    answer_.clear();
    answerCut_ = false;
    retryAfter_.reset();
    error_[0] = '\0';
    // Adding the handle sends nothing yet. libcurl asks for a short timeout through onTimer, and
    // the next advance after it sets the transfer going.
    if (curl().multi_add_handle(multi_, easy_) != CURLM_OK) throw std::bad_alloc();
    transferring_ = true;
}

void PostSink::collect(LoopClock::time_point now) {
    int left = 0;
    while (CURLMsg* message = curl().multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != easy_) continue;
        // Read before the handle is removed, because the removal invalidates the message.
        const int result = message->data.result;
        curl().multi_remove_handle(multi_, easy_);
        // Cleared before finished runs, since its pump would otherwise return at once and the next
        // batch would not start.
        transferring_ = false;
        finished(result, now);
    }
}

void PostSink::finished(int result, LoopClock::time_point now) {
    PostAnswer answer;
    // An answer cut by onBody still counts as an answer, for its status line came before the body.
    // Other results go to link_ as a failure text, libcurl's detailed one if it wrote any.
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && answerCut_)) {
        curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.retryAfter = retryAfter_;
        answer.body = answer_;
    } else {
        answer.failure = error_[0] != '\0' ? std::string(error_)
                                           : curl().easy_strerror(static_cast<CURLcode>(result));
    }
    // Taken before answered changes the counts. If refused goes from 120 to 170, the refused batch
    // held 50 records; before.held still includes the batch just delivered.
    const PostFigures before = link_.figures();
    const PostStep step = link_.answered(answer, now);
    const std::string what =
        answer.status != 0 ? "answered " + std::to_string(answer.status) : answer.failure;
    // The library's texts carry times ("after 10001 milliseconds"): a streak of failures is
    // one line while its kind stays the same.
    const std::string kind = answer.status != 0 ? "status " + std::to_string(answer.status)
                                                : "error " + std::to_string(result);
    switch (step.verdict) {
        case PostVerdict::Retry:
            // "status 503" twice in a row gives one line; a following timeout, "error 28", is a
            // new kind and gives another.
            if (kind != failing_) {
                say("cannot deliver to " + where_ + " (" + what + "); holding " +
                        records(link_.figures().held) + ", retrying in " + seconds(step.wait) +
                        (step.receiverWait ? " as it asked" : ""),
                    true);
            }
            failing_ = kind;
            break;
        case PostVerdict::Delivered:
            if (!failing_.empty()) {
                say("delivering to " + where_ + " again (" + records(before.held) + " held)",
                    false);
            }
            failing_.clear();
            break;
        case PostVerdict::Refused:
            // A refusal shows that the receiver can be reached, so the failure streak ends and the
            // next failure is told again. The batch's id is read here, before the pump below can
            // ask link_ for another.
            failing_.clear();
            say(where_ + " refused batch " + link_.batch().id + " (" +
                    records(link_.figures().refused - before.refused) + ") with " +
                    std::to_string(answer.status) + ": " + answerExcerpt(answer.body),
                true);
            break;
    }
    pump(now);
}

// Stops the transfer without telling link_ of an outcome, so the callers are those for which none
// matters any more: the destructor and endIfGivenUp. Does nothing when idle.
void PostSink::cancel() {
    if (!transferring_) return;
    curl().multi_remove_handle(multi_, easy_);
    transferring_ = false;
}

void PostSink::addPollFds(std::vector<pollfd>& fds) {
    for (const Socket& socket : sockets_) fds.push_back({socket.fd, socket.events, 0});
}

void PostSink::onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) {
    // A socket the library closed in an earlier call is unknown to it by now, and ignored.
    for (const pollfd* fd = fds; fd != fds + count; ++fd) {
        if (fd->revents == 0) continue;
        int mask = 0;
        if (fd->revents & POLLIN) mask |= CURL_CSELECT_IN;
        if (fd->revents & POLLOUT) mask |= CURL_CSELECT_OUT;
        // Error conditions are passed on as well, so that libcurl notices a dead connection now
        // and not at its timeout.
        if (fd->revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= CURL_CSELECT_ERR;
        int running = 0;
        curl().multi_socket_action(multi_, fd->fd, mask, &running);
    }
    collect(now);
}

// The earlier of libcurl's timer and link_'s deadline, or nothing if neither is set, in which case
// this sink does not limit the loop's wait.
std::optional<LoopClock::time_point> PostSink::nextDeadline() const {
    std::optional<LoopClock::time_point> next = timer_;
    const auto link = link_.nextDeadline();
    if (link && (!next || *link < *next)) next = link;
    return next;
}

void PostSink::advance(LoopClock::time_point now) {
    if (timer_ && now >= *timer_) {
        // Reset before the call, because libcurl may set a new timer from within it; resetting
        // afterwards would lose that one and stall the transfer.
        timer_.reset();
        int running = 0;
        curl().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        collect(now);
    }
    // link_ sees the new time before the checks below, so an end that falls due now is settled
    // before pump looks for another batch.
    link_.advance(now);
    endIfGivenUp();
    pump(now);
}

void PostSink::abandon() {
    link_.abandon();
    endIfGivenUp();
}

// The sink keeps a pointer to state, which must outlive its use in saveState. The file is only
// read here.
void PostSink::keepState(const StateFile& state) {
    stateFile_ = &state;
    std::string held, why;
    const StateFile::Loaded loaded = state.read(held, why);
    if (loaded == StateFile::Loaded::Bad) say("state: " + state.path() + ": " + why, true);
    std::uint64_t restored = 0;
    for (std::size_t at = 0; loaded == StateFile::Loaded::Ok && at < held.size();) {
        // A last line without a newline counts too: for "a\nb" the second search finds nothing,
        // end becomes 3, and "b" is taken. Empty lines are skipped and not counted.
        const std::size_t end = std::min(held.find('\n', at), held.size());
        if (end > at) {
            addHeld(std::string_view(held).substr(at, end - at));
            ++restored;
        }
        at = end + 1;
    }
    if (restored > 0) {
        say(records(restored) + " of the last run from " + state.path() + " go first", false);
    }
    // Collects one record per line, the form the loop above reads at the next start.
    setKeeper([this](std::string_view json) {
        kept_.append(json);
        kept_.push_back('\n');
    });
}

// Works once, since endIfGivenUp can come here repeatedly. With nothing kept the file is removed,
// or the next run would send its records again.
void PostSink::saveState() {
    if (stateFile_ == nullptr || stateSaved_) return;
    stateSaved_ = true;
    if (kept_.empty()) {
        stateFile_->remove();
        return;
    }
    std::string error;
    if (!stateFile_->write(kept_, error)) {
        stateLost_ = true;
        say("state: " + error + "; the records kept for the next start are lost", true);
    }
}

// Does nothing until link_ is drained, and may be called any number of times: cancel, saveState
// and the line about lost records each guard against repetition.
void PostSink::endIfGivenUp() {
    if (!link_.drained()) return;
    cancel();
    saveState();
    const std::uint64_t givenUp = link_.figures().givenUp;
    if (givenUp > 0 && !givenUpTold_) {
        givenUpTold_ = true;
        say(records(givenUp) + " held could not be delivered to " + where_, true);
    }
}

// Quiet mode holds back only progress lines; problems are told regardless.
void PostSink::say(const std::string& line, bool problem) {
    if (quiet_ && !problem) return;
    control_.say("post: " + line);
}

void PostSink::appendStatus(std::string& line) const {
    const PostFigures figures = link_.figures();
    line += "  post held " + std::to_string(figures.held) + " dropped " +
            std::to_string(figures.dropped());
}

void PostSink::appendSummary(std::string& text) const {
    const PostFigures f = link_.figures();
    text += "post: " + std::to_string(f.delivered) + " delivered in " + std::to_string(f.batches) +
            " batches, " + std::to_string(f.retries) + " retries, " + std::to_string(f.dropped()) +
            " dropped (" + std::to_string(f.overBound) + " past --post-queue, " +
            std::to_string(f.refused) + " refused in " + std::to_string(f.refusedBatches) +
            " batches, " + std::to_string(f.givenUp) + " given up at the end)\n";
    // Kept records have a line of their own, apart from the dropped ones, and it appears only when
    // there are some.
    if (f.kept > 0) text += "post: " + records(f.kept) + " kept for the next run\n";
}

void PostSink::appendMetrics(MetricSink& sink) const {
    const PostFigures f = link_.figures();
    sink.family("rfid_post_delivered_total", "Records the receiver took", MetricKind::Counter);
    sink.sample(static_cast<double>(f.delivered));
    sink.family("rfid_post_held_records", "Records held for the receiver, waiting or in flight",
                MetricKind::Gauge);
    sink.sample(static_cast<double>(f.held));
    sink.family("rfid_post_dropped_total",
                "Records given up: past --post-queue, refused by the receiver, or at the end",
                MetricKind::Counter);
    // The three samples belong to the family declared just before them and differ by the why
    // label, so the order of these calls matters.
    sink.sample(static_cast<double>(f.overBound), {{"why", "queue"}});
    sink.sample(static_cast<double>(f.refused), {{"why", "refused"}});
    sink.sample(static_cast<double>(f.givenUp), {{"why", "end"}});
    sink.family("rfid_post_retries_total", "Batches sent again after a failure",
                MetricKind::Counter);
    sink.sample(static_cast<double>(f.retries));
}

// Shows the kind, such as "status 503", and not the library's text, so the problem reads the same
// from one retry to the next.
void PostSink::appendProblems(std::vector<std::string>& problems) const {
    if (!failing_.empty())
        problems.push_back("post: cannot deliver to " + where_ + " (" + failing_ + ")");
}
