/*
 * Runs the poll loop that joins the readers' sockets, the record output and the other
 * participants. Each ReaderLink decides what its reader needs; sync turns that into lookups,
 * sockets and sends, and service and receive report back to the link. Reads pass through onRead to
 * the filter, the tag table and the observers. readers_, links_, sockets_, targets_ and told_
 * share one index, so entries are appended and not erased. A run normally ends in two steps:
 * beginEnd stops the links, then the loop goes on until links, participants and output are
 * finished.
 */
#include "gateway/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "loop/poll_timeout.h"
#include "loop/signal_pipe.h"

namespace {

// Each reader costs a descriptor; the default soft limit (often 1024) may be too small.
void raiseFileLimit(std::size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        // The hard limit is the most an ordinary process may set. A refusal is not reported here:
        // running out of descriptors shows later as a failed socket call of one reader.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

LinkSettings linkSettings(const RunOptions& options, std::optional<LoopClock::time_point> end) {
    LinkSettings settings;
    settings.tid = options.tid;
    settings.antennaMask = options.antennaMask;
    settings.connectTimeout = options.connectTimeout;
    settings.reconnect = options.reconnect;
    settings.retryMax = options.retryMax;
    settings.probe = options.probe;
    settings.runEnd = end;
    return settings;
}

}  // namespace

Gateway::Gateway(const RunOptions& options, const FilterOptions& filter,
                 const RecordOptions& records, TagTable& tags, RecordOutput& output,
                 RunReport& report)
    : options_(options),
      records_(records),
      filter_(filter),
      tags_(tags),
      output_(output),
      report_(report),
      receiveBuffer_(kReceiveSize) {
    // Only the list is filled here. The links are made in start, so addReader and restartReader
    // can still change the list before it.
    readers_.assign(options.readers.begin(), options.readers.end());
}

// Before start the reader is merely listed; during the run its link is made and carried forward at
// once. The index returned stays valid for the whole run, because removal shifts nothing.
std::size_t Gateway::addReader(ReaderAddress reader) {
    readers_.push_back(std::move(reader));
    const std::size_t index = readers_.size() - 1;
    if (started_) {
        // One descriptor for each reader, and 64 to spare for everything else the process opens.
        raiseFileLimit(readers_.size() + 64);
        const auto now = LoopClock::now();
        startReader(index, now);
        // A reader that comes while the run ends has nothing left to do.
        if (ending_) links_[index].stop(now);
        sync(index, now);
    }
    return index;
}

// The reader is stopped but keeps its place in the vectors. Erasing it would shift the indices
// held by lookups_, restarts_ and the observers.
void Gateway::removeReader(std::size_t reader) {
    if (!started_ || reader >= links_.size()) return;
    const auto now = LoopClock::now();
    // A restart still waiting for the old connection to finish would otherwise bring the removed
    // reader back.
    restarts_.erase(reader);
    links_[reader].stop(now);
    sync(reader, now);
}

// Replaces a reader's address without cutting its connection short. During the run the new address
// waits in restarts_ while the old link stops, and restartDrained takes it up once that link is
// Done. A second call before then overwrites the waiting address, so the latest one wins.
void Gateway::restartReader(std::size_t reader, ReaderAddress changed) {
    if (reader >= readers_.size()) return;
    if (!started_) {
        readers_[reader] = std::move(changed);
        return;
    }
    if (ending_) return;
    const auto now = LoopClock::now();
    restarts_[reader] = std::move(changed);
    links_[reader].stop(now);
    sync(reader, now);
    // The link may be Done already, and then it restarts here instead of in the next round of the
    // loop.
    restartDrained(now);
}

void Gateway::restartDrained(LoopClock::time_point now) {
    for (auto it = restarts_.begin(); it != restarts_.end();) {
        const std::size_t reader = it->first;
        if (links_[reader].phase() != ReaderLink::Phase::Done) {
            ++it;
            continue;
        }
        // Replaced before the restart below, because settingsFor and aimAt both read
        // readers_[reader].
        readers_[reader] = std::move(it->second);
        it = restarts_.erase(it);
        links_[reader].restart(settingsFor(reader), now, aimAt(reader));
        sync(reader, now);
    }
}

void Gateway::setFilter(const FilterOptions& filter) { filter_ = ReadFilter(filter); }

// Takes effect for links started or restarted from now on, since settingsFor reads settings_ at
// those moments. The end of the run is carried over: it was worked out from the start time and new
// options do not move it.
void Gateway::setLinkDefaults(const RunOptions& options) {
    const auto runEnd = settings_.runEnd;
    settings_ = linkSettings(options, runEnd);
}

// To be called before start, which catches the signals that have an entry here.
void Gateway::handleSignal(int signal, std::function<void()> handler) {
    signalHandlers_[signal] = std::move(handler);
}

LinkSettings Gateway::settingsFor(std::size_t reader) const {
    LinkSettings settings = settings_;
    const ReaderAddress& address = readers_[reader];
    // A value given for this reader takes precedence over the run's; one left out keeps the
    // default.
    if (address.antennaMask) settings.antennaMask = *address.antennaMask;
    if (address.tid) settings.tid = *address.tid;
    return settings;
}

std::vector<std::string> Gateway::readerNames() const {
    std::vector<std::string> names;
    names.reserve(readers_.size());
    for (const auto& reader : readers_) names.push_back(reader.name);
    return names;
}

// Prepares the reader's target and returns what the link must have looked up. An identity returns
// its location text. A numeric address goes straight into addresses and returns empty text, as no
// lookup is needed. Anything else is a host name, kept in target.host for the resolver.
std::string Gateway::aimAt(std::size_t reader) {
    const ReaderAddress& given = readers_[reader];
    Target& target = targets_[reader];
    // Clears the old addresses and the lookup mark, so that a restarted reader cannot connect to
    // where it used to be.
    target = Target{};
    std::string lookup;
    ResolvedAddress numeric;
    if (given.by != ReaderBy::Address) {
        lookup = readerLocationText(given);
    } else if (numericAddress(given.address, given.port, numeric)) {
        target.addresses.push_back(numeric);
    } else {
        target.host = given.address;
        lookup = given.address;
    }
    return lookup;
}

void Gateway::startReader(std::size_t reader, LoopClock::time_point now) {
    // Has to grow before the link is made, because aimAt writes to targets_[reader] in the
    // arguments below.
    targets_.emplace_back();
    links_.emplace_back(reader, settingsFor(reader), now, aimAt(reader));
    sockets_.emplace_back();
    // Observers are told of changes from this state, so a link that reports Connecting first
    // causes no call.
    told_.push_back(ReaderState::Connecting);
    for (auto* observer : observers_) observer->onReaderAdded(reader, readers_[reader].name);
}

Gateway::~Gateway() = default;

bool Gateway::start(std::string& error) {
    // A closed output pipe shows as EPIPE from write, where it can be handled (the header
    // is written at once).
    std::signal(SIGPIPE, SIG_IGN);
    // Opened before the signals are caught: a FIFO without a reader blocks in open(), and
    // a signal must still end the program then.
    if (records_.outputNone) {
        output_.openNone();
    } else if (!output_.open(records_.output, records_.flushMs, error)) {
        return false;
    }
    // A hang-up (the terminal gone) and Ctrl-\ end the run as the others do: stopped,
    // drained and flushed, and a live view gives the terminal back; unless someone chose to
    // ignore them (nohup).
    if (!catchSignals({SIGINT, SIGTERM}, {SIGHUP, SIGQUIT}, error)) return false;
    // A signal with a handler of its own is caught even when it was ignored at start.
    for (const auto& [signal, handler] : signalHandlers_) {
        if (!catchSignals({signal}, {}, error)) return false;
    }
    // Announcements find the readers given by identity and bring back lost ones at once; a
    // run that needs none of the former does without them when the group cannot be joined.
    std::string why;
    const bool needed = options_.announced ||
                        std::any_of(readers_.begin(), readers_.end(), [](const ReaderAddress& r) {
                            return r.by != ReaderBy::Address;
                        });
    if (!listener_.open(why) && needed) {
        error = "cannot hear the readers' announcements: " + why;
        return false;
    }
    // More readers may be announced at any time, so having none left to serve does not end such a
    // run; allDone waits for ending_.
    if (options_.announced) openEnded_ = true;
    raiseFileLimit(readers_.size() + 64);
    // The loop's clock measures durations and deadlines; the wall clock reading beside it is for
    // timestamps.
    start_ = LoopClock::now();
    startWallUs_ = wallMicroseconds();
    // Without a duration runEnd_ stays empty and time alone does not end the run.
    if (options_.durationSeconds) {
        runEnd_ = after(start_, *options_.durationSeconds);
    }
    // Records on the screen and a status line redrawn under them would mix: with standard
    // output a terminal as well, the records are the status.
    const bool recordsOnScreen =
        !records_.outputNone && records_.output.empty() && ::isatty(STDOUT_FILENO) == 1;
    report_.setStatusOn(statusWanted_ && !options_.quiet && ::isatty(STDERR_FILENO) == 1 &&
                        !recordsOnScreen);
    // Comes after runEnd_, which it copies, and before startReader, which reads settings_ through
    // settingsFor.
    settings_ = linkSettings(options_, runEnd_);
    for (std::size_t i = 0; i < readers_.size(); ++i) startReader(i, start_);
    started_ = true;
    return true;
}

// Finds the addresses for a link in its Resolving phase. A host name goes to the resolver and its
// answer arrives later through takeAnswers; an identity is looked up in book_ and answered before
// this returns.
void Gateway::locate(std::size_t reader, LoopClock::time_point now) {
    ReaderLink& link = links_[reader];
    Target& target = targets_[reader];
    // Marks this attempt as looked up. sync compares the mark with the link's attempt, so each
    // attempt is looked up once however often sync runs.
    target.lookupAttempt = link.attempt();
    const ReaderAddress& given = readers_[reader];
    if (given.by == ReaderBy::Address) {
        const std::uint64_t token = nextToken_++;
        // The attempt is kept with the token, so that a late answer can be told from one the link
        // still waits for.
        lookups_[token] = {reader, link.attempt()};
        resolver_.lookUp(token, target.host, given.port);
        return;
    }
    const Announcement* announced = book_.find(given.by, given.identity);
    ResolvedAddress address;
    if (announced == nullptr || !numericAddress(announced->ip, announced->port, address)) {
        // Either nothing was heard of this reader yet, or its address cannot be used. A later
        // announcement reaches the link through heard.
        link.unannounced(now);
        return;
    }
    // Stored before the link is told, because startConnect takes the address from here by the
    // link's index.
    target.addresses = {address};
    link.located({resolvedText(address)}, now);
}

void Gateway::takeAnswers(LoopClock::time_point now) {
    for (Resolver::Answer& answer : resolver_.take()) {
        const auto found = lookups_.find(answer.token);
        if (found == lookups_.end()) continue;
        const auto [reader, attempt] = found->second;
        // reader and attempt are copies, so they outlive the erased entry. It goes even when the
        // answer is then dropped as late.
        lookups_.erase(found);
        ReaderLink& link = links_[reader];
        // Too late: the attempt timed out, or the run went on without it.
        if (link.phase() != ReaderLink::Phase::Resolving || link.attempt() != attempt) continue;
        if (answer.addresses.empty()) {
            link.lookupFailed(answer.error, now);
        } else {
            std::vector<std::string> texts;
            // The texts are made before the addresses are moved away. Both lists keep the same
            // order, so the link's address index fits the target's list.
            for (const auto& address : answer.addresses) texts.push_back(resolvedText(address));
            targets_[reader].addresses = std::move(answer.addresses);
            link.located(std::move(texts), now);
        }
        sync(reader, now);
    }
}

void Gateway::takeAnnouncements(LoopClock::time_point now) {
    for (const Announcement& announcement : listener_.take()) heard(announcement, now);
}

// Remembers the announcement, then tells each reader it matches, which may be several. If none
// matches and announced readers are wanted, a new reader is made, named after its serial.
void Gateway::heard(const Announcement& announcement, LoopClock::time_point now) {
    book_.heard(announcement);
    bool known = false;
    for (std::size_t i = 0; i < links_.size(); ++i) {
        bool match = announces(announcement, readers_[i]);
        // A host name is the reader at any address it last resolved to.
        for (const auto& address : targets_[i].addresses) {
            match =
                match || (!targets_[i].host.empty() && resolvedHost(address) == announcement.ip &&
                          readers_[i].port == announcement.port);
        }
        if (!match) continue;
        known = true;
        links_[i].heard(now);
        sync(i, now);
    }
    // The serial is needed because it becomes the new reader's identity, by which later
    // announcements and lookups find it. A MAC alone adds no reader.
    if (known || !options_.announced || ending_ || announcement.serial.empty()) return;
    ReaderAddress reader;
    reader.name = readerNameFromSerial(announcement.serial);
    reader.by = ReaderBy::Serial;
    reader.identity = announcement.serial;
    for (const auto& other : readers_) {
        if (other.name == reader.name) return;  // a reader of that name is given otherwise
    }
    // Anyone on the network can announce: the names the run's parts keep for themselves
    // are refused, and so is a flood of readers past the bound.
    if (std::find(options_.reservedNames.begin(), options_.reservedNames.end(), reader.name) !=
            options_.reservedNames.end() ||
        announcedCount_ >= kMostAnnounced) {
        // insert succeeds once for a name, so repeated announcements of a refused reader give one
        // line. When the set has outgrown the bound, further refusals are silent.
        if (refusedTold_.insert(reader.name).second && refusedTold_.size() <= kMostAnnounced) {
            say("reader " + reader.name + ": announced at " +
                hostPortText(announcement.ip, announcement.port) + "; not logged (" +
                (announcedCount_ >= kMostAnnounced
                     ? "already " + std::to_string(kMostAnnounced) + " announced readers"
                     : "the name is taken") +
                ")");
        }
        return;
    }
    ++announcedCount_;
    if (!options_.quiet) {
        say("reader " + reader.name + ": announced at " +
            hostPortText(announcement.ip, announcement.port));
    }
    // book_ already holds this announcement, so the lookup that follows finds the reader by its
    // serial without waiting for another one.
    addReader(std::move(reader));
}

void Gateway::startConnect(std::size_t reader, LoopClock::time_point now) {
    Socket& socket = sockets_[reader];
    ReaderLink& link = links_[reader];
    // Noted before anything can fail. sync uses it to close a socket that belongs to an earlier
    // attempt, and run uses it to drop poll results that are out of date.
    socket.attempt = link.attempt();
    const auto& addresses = targets_[reader].addresses;
    // Covers an empty list too. It is reported as a failed connect, so the link handles it like an
    // unreachable address.
    if (link.addressIndex() >= addresses.size()) {
        link.connectFailed("no address", now);
        return;
    }
    const ResolvedAddress& address = addresses[link.addressIndex()];
    UniqueFd fd(::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        link.connectFailed(std::string("socket: ") + std::strerror(errno), now);
        return;
    }
    const int on = 1;
    // Commands are a few bytes each; they should leave at once.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int rc =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.size);
    // Saved before the move below, which may close a descriptor and change errno.
    const int error = errno;
    socket.fd = std::move(fd);
    if (rc == 0) {
        link.connected(now);
    } else if (error == EINPROGRESS || error == EINTR) {
        // The connect goes on in the background, after an interruption as well. Poll reports the
        // socket writable once it is settled, and service then asks for the result.
        socket.connecting = true;
    } else {
        link.connectFailed(std::strerror(error), now);
    }
}

void Gateway::sendPending(std::size_t reader, LoopClock::time_point now) {
    Socket& socket = sockets_[reader];
    ReaderLink& link = links_[reader];
    // A send may take part of the bytes: if 4 of 10 go out, written is told 4 and the next pass
    // asks the link for what remains.
    while (socket.fd && !socket.connecting && !link.pendingOutput().empty()) {
        const std::string_view bytes = link.pendingOutput();
        const auto sent = ::send(socket.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            link.written(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        // A full send buffer is no fault. The bytes stay pending, and run polls the socket for
        // POLLOUT until they fit.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Kept because receive makes calls of its own that overwrite errno.
            const int error = errno;
            // What the reader sent before the fault is still in the socket: those reads
            // count, so they are taken before the socket goes.
            receive(reader, INT_MAX, false, now);
            link.closed(true, error == ECONNRESET ? "connection reset" : std::strerror(error), now);
        }
        return;
    }
}

// Carries out what the reader's state machine now wants: a socket closed, made or written.
void Gateway::sync(std::size_t reader, LoopClock::time_point now) {
    ReaderLink& link = links_[reader];
    Socket& socket = sockets_[reader];
    // Every address of an attempt may fail at once (a refused connect on loopback), each
    // a round; the bound only guards against a fault of our own.
    const std::size_t rounds = targets_[reader].addresses.size() + 4;
    for (std::size_t round = 0; round < rounds; ++round) {
        // Compared at the end of the round, to see whether a failure has moved the link on to
        // another attempt.
        const std::uint64_t attempt = link.attempt();
        // A new attempt needs a connection of its own, so the old socket goes even when the link
        // wants one again.
        if (socket.fd && (!link.wantsSocket() || socket.attempt != link.attempt())) {
            socket = Socket{};
        }
        // The steps run in the order close, look up, connect, send, because each can make the next
        // one possible. A reader whose identity is already in book_ gets from lookup to connect in
        // a single round.
        if (link.phase() == ReaderLink::Phase::Resolving &&
            targets_[reader].lookupAttempt != link.attempt()) {
            locate(reader, now);
        }
        if (!socket.fd && link.wantsSocket() && link.phase() == ReaderLink::Phase::Connecting) {
            startConnect(reader, now);
        }
        sendPending(reader, now);
        // A failure on the way changes the phase; once nothing moved, all is carried out.
        if (attempt == link.attempt() && static_cast<bool>(socket.fd) == link.wantsSocket()) break;
    }
    // Told after the work, so that events from several failed addresses come out together and in
    // order.
    takeEvents(reader);
}

// Passes on what the link has noted since the last call: lines to the report and the observers,
// states to the observers. It must run after the link was moved, or its messages wait until the
// next time.
void Gateway::takeEvents(std::size_t reader) {
    ReaderLink& link = links_[reader];
    for (const auto& event : link.takeEvents()) {
        // Under --quiet only the troubles are told; after a closed pipe nothing is.
        const bool pipeClosed = output_.status() == RecordOutput::Status::PipeClosed;
        if (!event.line.empty() && !pipeClosed && (!options_.quiet || event.problem)) {
            say("reader " + readers_[reader].name + ": " + event.line);
        }
        // Several events in a row may carry the same state; observers hear of it once.
        if (event.state == told_[reader]) continue;
        told_[reader] = event.state;
        for (auto* observer : observers_) {
            observer->onReaderState(reader, event.state, link.identity());
        }
    }
}

// Acts on what poll said about one reader's socket. While the connect is pending, only its outcome
// matters; afterwards everything goes through receive.
void Gateway::service(std::size_t reader, short revents, LoopClock::time_point now) {
    Socket& socket = sockets_[reader];
    ReaderLink& link = links_[reader];
    if (!socket.fd || revents == 0) return;
    if (socket.connecting) {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
        // Being writable does not mean connected: a refused connect wakes poll as well. SO_ERROR
        // tells them apart, with 0 for success and otherwise the connect's error number.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        socket.connecting = false;
        if (error == 0) {
            link.connected(now);
        } else {
            link.connectFailed(std::strerror(error), now);
        }
        return;
    }
    // A hang-up or an error is read like data, so that recv hands over bytes still buffered and
    // reports the end itself.
    if (revents & (POLLIN | POLLHUP | POLLERR)) receive(reader, kReceivesPerRound, true, now);
}

// Takes what the socket holds and feeds it to the link. The number of receives is bounded in
// normal rounds, so that one busy reader cannot hold up the others; INT_MAX reads until nothing is
// left. With tellEnd false, an end or an error just stops the loop, because the caller closes or
// abandons the link itself.
void Gateway::receive(std::size_t reader, int receives, bool tellEnd, LoopClock::time_point now) {
    const Socket& socket = sockets_[reader];
    ReaderLink& link = links_[reader];
    // The counts from before, so that observers are told the increase alone: going from 5 to 7
    // malformed frames reports 2.
    const std::uint64_t malformed = link.malformedFrames();
    const std::uint64_t nonFrame = link.nonFrameBytes();
    for (int i = 0; i < receives && socket.fd; ++i) {
        const auto got = ::recv(socket.fd.get(), receiveBuffer_.data(), receiveBuffer_.size(), 0);
        if (got > 0) {
            link.received(receiveBuffer_.data(), static_cast<std::size_t>(got), wallMicroseconds(),
                          now, *this);
            // A short receive has emptied the socket for this round; the rest after a failed
            // send is read to its end.
            if (static_cast<std::size_t>(got) < receiveBuffer_.size()) {
                if (tellEnd) break;
                continue;
            }
            // A filled buffer suggests that more is waiting; run then leaves out the gathering
            // pause.
            fullReceive_ = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN means nothing more has arrived, and the connection goes on.
        if (!tellEnd || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
        if (got == 0) {
            link.closed(false, "closed by the reader", now);
        } else {
            link.closed(true, errno == ECONNRESET ? "connection reset" : std::strerror(errno), now);
        }
        break;
    }
    if (link.malformedFrames() != malformed || link.nonFrameBytes() != nonFrame) {
        for (auto* observer : observers_) {
            observer->onJunk(reader, link.malformedFrames() - malformed,
                             link.nonFrameBytes() - nonFrame);
        }
    }
}

void Gateway::onRead(const TagRead& incoming) {
    // A read dropped here reaches neither the tag table nor the observers. The link's own counters
    // are not touched.
    if (readsEnded_ || !filter_.passes(incoming)) return;
    TagRead read = incoming;
    // The id comes from the table, so the tag must be added before any observer sees the read.
    read.tag = tags_.add(read).id;
    for (auto* observer : observers_) observer->onRead(read);
}

// Stops the reads at once and the run a little later. If one buffer holds ten reads and an
// observer calls this at the fourth, the other six are dropped by onRead, and the next round of
// the loop calls beginEnd.
void Gateway::endReads() {
    // The end is carried out by the loop, not in the middle of a receive.
    readsEnded_ = true;
    endRequested_ = true;
}

void Gateway::say(const std::string& line) {
    report_.line(line);
    for (auto* observer : observers_) observer->onStateLine(line);
}

// Starts the orderly end, and does nothing when called again. The links are asked to stop but may
// still have answers to take, so the loop has to go on until they are Done.
void Gateway::beginEnd(LoopClock::time_point now) {
    if (ending_) return;
    ending_ = true;
    endWallUs_ = wallMicroseconds();
    // Told before the links are stopped, so that observers know the reason for the state changes
    // that follow.
    for (auto* observer : observers_) observer->onRunEnding();
    for (std::size_t i = 0; i < links_.size(); ++i) {
        links_[i].stop(now);
        sync(i, now);
    }
}

// run calls this in each round once all links are Done, and endAtOnce may call it again, so the
// flag keeps it to one message. An end time of 0 means none was noted, as when every reader gave
// up; the current time is used then.
void Gateway::tellRunEnd() {
    if (runEndTold_) return;
    runEndTold_ = true;
    // The moment the run ended (its duration, count or signal), not when the drain was over.
    const std::int64_t endUs = endWallUs_ != 0 ? endWallUs_ : wallMicroseconds();
    for (auto* observer : observers_) observer->onRunEnd(endUs);
}

// Ends without waiting for anything. It may follow beginEnd, and then the end time already noted
// stays.
void Gateway::endAtOnce(LoopClock::time_point now) {
    if (!ending_) {
        ending_ = true;
        endWallUs_ = wallMicroseconds();
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
        links_[i].abandon(now);
        // Closed directly and not through sync, which would try to send pending bytes first.
        sockets_[i] = Socket{};
        takeEvents(i);
    }
    // Abandoned first: what the run's end still hands them (the last departures) is counted
    // as given up, not waited for.
    for (auto* participant : participants_) participant->abandon();
    tellRunEnd();
}

void Gateway::failLoop(const std::string& why, LoopClock::time_point now) {
    report_.line("rfid-log: " + why);
    // Without a poll nothing can be waited for: the stop goes out, what the sockets already
    // hold is taken, and the readers are done.
    beginEnd(now);
    for (std::size_t i = 0; i < links_.size(); ++i) {
        // A socket still connecting has nothing to read yet.
        if (sockets_[i].fd && !sockets_[i].connecting) receive(i, INT_MAX, false, now);
    }
    endAtOnce(now);
}

bool Gateway::paused(std::size_t reader) const {
    // While the output holds too much, connected readers are not read: their timers (the
    // probe, the drain's quiet) wait too, or a reader would seem silent that is not.
    if (!output_.full()) return false;
    switch (links_[reader].phase()) {
        case ReaderLink::Phase::Opening:
        case ReaderLink::Phase::Identifying:
        case ReaderLink::Phase::Running:
        case ReaderLink::Phase::Stopping:
            return true;
        // No reads come in these phases, so their time-outs and retries go on while the output is
        // full.
        case ReaderLink::Phase::Resolving:
        case ReaderLink::Phase::Unannounced:
        case ReaderLink::Phase::Connecting:
        case ReaderLink::Phase::Waiting:
        case ReaderLink::Phase::Done:
            return false;
    }
    return false;
}

// Notes when the output becomes full and, once it has room again, tells each held-back link how
// long that lasted. A pause of three seconds must not look like three seconds of silence from the
// reader.
void Gateway::followBackPressure(LoopClock::time_point now) {
    const bool full = output_.full();
    if (full && !fullSince_) {
        // Each link's phase now, before any moves on: the ones paused are those told below.
        fullSince_ = now;
        heldBack_.assign(links_.size(), false);
        for (std::size_t i = 0; i < links_.size(); ++i) heldBack_[i] = paused(i);
    } else if (!full && fullSince_) {
        const auto waited = now - *fullSince_;
        // Readers added during the pause have no entry in heldBack_, hence the second bound.
        for (std::size_t i = 0; i < links_.size() && i < heldBack_.size(); ++i) {
            if (heldBack_[i]) links_[i].waited(waited);
        }
        fullSince_.reset();
    }
}

bool Gateway::allDone() const {
    // For other runs an empty list of links counts as done, since all_of is true for it.
    if (openEnded_ && !ending_) return false;
    return std::all_of(links_.begin(), links_.end(), [](const ReaderLink& link) {
        return link.phase() == ReaderLink::Phase::Done;
    });
}

bool Gateway::participantsDrained() const {
    return std::all_of(participants_.begin(), participants_.end(),
                       [](const LoopParticipant* participant) { return participant->drained(); });
}

// Finds the nearest deadline: with one in 800 ms and one in 250 ms, poll waits 250. If there is
// none, -1 lets it wait until a descriptor reports something.
int Gateway::pollTimeout(LoopClock::time_point now, bool gathering) const {
    int timeout = -1;
    const auto consider = [&](std::optional<LoopClock::time_point> deadline) {
        if (!deadline) return;
        const int ms = millisecondsUntil(*deadline, now);
        if (timeout < 0 || ms < timeout) timeout = ms;
    };
    for (std::size_t i = 0; i < links_.size(); ++i) {
        // run does not act on a paused link's deadline. Counting one that has passed would make
        // poll return at once, over and over, until the output has room.
        if (!paused(i)) consider(links_[i].nextDeadline());
    }
    consider(output_.nextDeadline());
    // The same holds for the run's end once it has been acted on.
    if (!ending_) consider(runEnd_);
    if (report_.statusOn()) consider(report_.nextRedraw());
    for (const auto* participant : participants_) consider(participant->nextDeadline());
    // Wakes the loop when the pause is over, so that the readers' sockets are polled for input
    // again.
    if (gathering) consider(gatherUntil_);
    return timeout;
}

void Gateway::redraw(LoopClock::time_point now) {
    report_.redraw(now, [&] {
        // Built inside the callback, so the work is done when the report asks for a line. The
        // false leaves out the walk over all tags.
        std::string line = formatStatusLine(figures(now, false));
        for (const auto* observer : observers_) observer->appendStatus(line);
        return line;
    });
}

RunFigures Gateway::figures(LoopClock::time_point now, bool perReaderDistinct) const {
    RunFigures figures;
    figures.seconds = std::chrono::duration<double>(now - start_).count();
    figures.distinctEpcs = tags_.size();
    std::vector<std::uint64_t> distinct(links_.size(), 0);
    // Visits every tag, so it is done on request alone; otherwise the distinct count of each
    // reader stays 0.
    if (perReaderDistinct) {
        tags_.forEach([&](std::string_view, const TagStats& stats) {
            // A tag seen by two readers counts for both, so these figures can add up to more than
            // the run's distinct total.
            for (const auto reader : stats.readers) ++distinct[reader];
        });
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
        const ReaderLink& link = links_[i];
        figures.reads += link.reads();
        if (link.state() == ReaderState::Online) ++figures.readersConnected;
        for (std::size_t a = 0; a < figures.readsPerAntenna.size(); ++a) {
            figures.readsPerAntenna[a] += link.readsPerAntenna()[a];
        }
        figures.malformedFrames += link.malformedFrames();
        figures.nonFrameBytes += link.nonFrameBytes();
        ReaderFigures reader;
        reader.name = readers_[i].name;
        reader.identity = link.identity();
        reader.reads = link.reads();
        reader.distinctEpcs = distinct[i];
        reader.reconnects = link.reconnects();
        reader.secondsConnected = link.secondsConnected(now);
        figures.readers.push_back(std::move(reader));
    }
    return figures;
}

void Gateway::appendMetrics(MetricSink& sink) const {
    // Writes one family with a sample for each reader. The value is converted to double here, so
    // the callers can return counts or a plain 0 or 1.
    const auto perReader = [&](const char* name, const char* help, MetricKind kind, auto&& value) {
        sink.family(name, help, kind);
        for (std::size_t i = 0; i < links_.size(); ++i) {
            sink.sample(static_cast<double>(value(links_[i])), {{"reader", readers_[i].name}});
        }
    };
    sink.family("rfid_reads_total", "Tag reads received, filtered or not", MetricKind::Counter);
    for (std::size_t i = 0; i < links_.size(); ++i) {
        const auto& perAntenna = links_[i].readsPerAntenna();
        for (std::size_t a = 0; a < perAntenna.size(); ++a) {
            // The antennas the run asked for from the start; any other (0 stands for a mask
            // of 0) once it has read.
            const bool asked = a > 0 && (options_.antennaMask >> (a - 1) & 1) != 0;
            // With a mask of 5, antennas 1 and 3 are listed from the start even at 0, while
            // antenna 2 appears with its first read.
            if (!asked && perAntenna[a] == 0) continue;
            const std::string antenna = std::to_string(a);
            sink.sample(static_cast<double>(perAntenna[a]),
                        {{"reader", readers_[i].name}, {"antenna", antenna}});
        }
    }
    perReader("rfid_reader_connected", "1 while the reader is connected and reading, else 0",
              MetricKind::Gauge,
              [](const ReaderLink& link) { return link.state() == ReaderState::Online ? 1 : 0; });
    perReader("rfid_reader_reconnects_total", "Connections made again after the first",
              MetricKind::Counter, [](const ReaderLink& link) { return link.reconnects(); });
    perReader("rfid_malformed_frames_total", "Frames that could not be decoded",
              MetricKind::Counter, [](const ReaderLink& link) { return link.malformedFrames(); });
    perReader("rfid_nonframe_bytes_total", "Bytes from the reader that were no part of a frame",
              MetricKind::Counter, [](const ReaderLink& link) { return link.nonFrameBytes(); });
    sink.family("rfid_output_held_bytes", "Record bytes the output has not taken yet",
                MetricKind::Gauge);
    // An output that discards its records has nothing waiting, whatever held says.
    sink.sample(static_cast<double>(output_.discards() ? 0 : output_.held()));
    sink.family("rfid_tags_distinct", "Distinct EPCs read in the run", MetricKind::Gauge);
    sink.sample(static_cast<double>(tags_.size()));
    for (const auto* observer : observers_) observer->appendMetrics(sink);
}

void Gateway::appendProblems(std::vector<std::string>& problems) const {
    for (std::size_t i = 0; i < links_.size(); ++i) {
        const ReaderLink& link = links_[i];
        // An online reader is no problem, even if it had one before.
        if (link.state() == ReaderState::Online) continue;
        std::string line = "reader " + readers_[i].name + ": ";
        if (!link.problem().empty()) {
            line += link.problem();
        } else {
            // No cause is known, so the state alone is given.
            line += link.state() == ReaderState::Done ? "done" : "connecting";
        }
        problems.push_back(std::move(line));
    }
    // At most one line for the output, the gravest case first: a failed or closed output matters
    // more than a full one.
    if (output_.status() == RecordOutput::Status::Failed) {
        problems.push_back("output: cannot write the records: " + output_.error());
    } else if (output_.status() == RecordOutput::Status::PipeClosed) {
        problems.push_back("output: the pipe was closed");
    } else if (output_.full()) {
        problems.push_back("output: " + std::to_string(output_.held()) +
                           " bytes not taken; the readers wait");
    }
    for (const auto* observer : observers_) observer->appendProblems(problems);
}

// Each round first acts on what is due by time, then builds the poll set anew, waits, and serves
// what was reported. The result tells why the loop stopped: NotStarted, Failed when poll fails,
// GaveUp when every reader finished by itself, and Ended for the other ends.
Gateway::Outcome Gateway::run() {
    std::string error;
    if (!start(error)) {
        report_.line("rfid-log: " + error);
        return Outcome::NotStarted;
    }
    for (std::size_t i = 0; i < links_.size(); ++i) sync(i, start_);

    Outcome outcome = Outcome::Ended;
    std::vector<pollfd> fds;
    std::vector<std::size_t> readerOf;
    std::vector<std::uint64_t> attemptOf;    // the attempt whose socket was polled
    std::vector<std::size_t> participantAt;  // each participant's first entry in fds, then the end
    while (true) {
        LoopClock::time_point now = LoopClock::now();
        if (atOnceRequested_) {
            endAtOnce(now);
            break;
        }
        if (!ending_ && runEnd_ && now >= *runEnd_) beginEnd(now);
        if (endRequested_ && !ending_) beginEnd(now);
        // An output that failed or whose pipe was closed takes no more records, so the run ends.
        if (output_.status() != RecordOutput::Status::Ok && !ending_) beginEnd(now);
        // Before the timers below: links just released from a pause must be told of it first, or
        // their deadlines would seem to have passed.
        followBackPressure(now);
        for (std::size_t i = 0; i < links_.size(); ++i) {
            const auto deadline = links_[i].nextDeadline();
            if (deadline && now >= *deadline && !paused(i)) {
                links_[i].advance(now);
                sync(i, now);
            }
        }
        // The timers may have brought a stopping link to Done. Its restart has to come before
        // allDone is asked, or a run whose only reader is restarting would end.
        if (!restarts_.empty()) restartDrained(now);
        output_.advance(now);
        if (allDone()) {
            if (!ending_) {
                // Every reader gave up by itself.
                outcome = Outcome::GaveUp;
                // Set without beginEnd, since every link is Done and none is left to stop.
                ending_ = true;
            }
            tellRunEnd();
            // Records held for the flush interval go now.
            if (output_.nextDeadline()) output_.flush();
            // The participants are asked after tellRunEnd, which may give them last things to
            // send. While any of it or the output is unfinished, the loop keeps polling for them.
            if (participantsDrained() && output_.idle()) break;
        }
        redraw(now);

        fds.clear();
        readerOf.clear();
        attemptOf.clear();
        participantAt.clear();
        fds.push_back({::signalFd(), POLLIN, 0});
        // Each position is taken before its optional entry, so two equal positions mean that the
        // entry is absent. With both present, the signals are at 0, the resolver at 1, the
        // listener at 2, and the readers begin at 3.
        const std::size_t resolverAt = fds.size();
        if (resolver_.pollFd() >= 0) fds.push_back({resolver_.pollFd(), POLLIN, 0});
        const std::size_t listenerAt = fds.size();
        if (listener_.isOpen()) fds.push_back({listener_.pollFd(), POLLIN, 0});
        const std::size_t readersAt = fds.size();
        const bool outputFull = output_.full();
        // During this short pause the readers are not polled for input, so that small arrivals
        // collect and are taken with fewer receives. An ending run does not pause.
        const bool gathering = gatherUntil_ && now < *gatherUntil_ && !ending_;
        for (std::size_t i = 0; i < links_.size(); ++i) {
            const Socket& socket = sockets_[i];
            if (!socket.fd) continue;
            // A full output is back-pressure: the readers' bytes wait in their sockets.
            short events = outputFull || gathering ? 0 : POLLIN;
            // Asked for only when there is something to send. A connected socket is writable
            // nearly all the time, and poll would then hardly ever wait.
            if (socket.connecting || !links_[i].pendingOutput().empty()) events |= POLLOUT;
            if (socket.connecting) events = POLLOUT;
            // Left out altogether, because poll reports hang-ups and errors even for an entry that
            // asks for nothing. A reader that closed would then wake the loop again and again
            // while its input is held back.
            if (events == 0) continue;
            fds.push_back({socket.fd.get(), events, 0});
            readerOf.push_back(i);
            attemptOf.push_back(socket.attempt);
        }
        const std::size_t outputAt = fds.size();
        if (output_.pollFd() >= 0) fds.push_back({output_.pollFd(), output_.pollEvents(), 0});
        const bool outputPolled = fds.size() > outputAt;
        for (auto* participant : participants_) {
            participantAt.push_back(fds.size());
            participant->addPollFds(fds);
        }
        // The closing position lets each count be a difference. Positions 5, 7, 7 mean two entries
        // for the first participant and none for the second.
        participantAt.push_back(fds.size());
        // An interruption is no failure: the entries keep the revents of 0 they were pushed with,
        // and the round goes on.
        if (::poll(fds.data(), fds.size(), pollTimeout(now, gathering)) < 0 && errno != EINTR) {
            failLoop(std::string("poll: ") + std::strerror(errno), LoopClock::now());
            outcome = Outcome::Failed;
            break;
        }
        // Read again, because poll may have waited long and the deadlines set below count from
        // now.
        now = LoopClock::now();

        if (fds[0].revents & POLLIN) {
            for (const int signal : takeSignals()) {
                // A handler of its own takes precedence, even for a signal that would otherwise
                // end the run. It is not called any more once the run is ending.
                if (const auto handler = signalHandlers_.find(signal);
                    handler != signalHandlers_.end()) {
                    if (!ending_) handler->second();
                } else if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP ||
                           signal == SIGQUIT) {
                    ++endingSignals_;
                } else {
                    for (auto* participant : participants_) participant->onSignal(signal);
                }
            }
            // A second ending signal cuts the draining short. Two that arrive in the same round
            // count as well.
            if (endingSignals_ >= 2) {
                endAtOnce(now);
                break;
            }
            if (endingSignals_ == 1) beginEnd(now);
        }
        if (outputPolled && fds[outputAt].revents != 0) output_.onPoll(fds[outputAt].revents);
        // If the resolver was in the poll set, its entry decides. If it had no descriptor then, it
        // is asked in each round as long as lookups are open.
        if (listenerAt > resolverAt ? fds[resolverAt].revents != 0 : !lookups_.empty()) {
            takeAnswers(now);
        }
        if (readersAt > listenerAt && fds[listenerAt].revents != 0) takeAnnouncements(now);
        bool readable = false;
        fullReceive_ = false;
        // Goes by the readers that were polled and not by links_, which takeAnnouncements may just
        // have made longer.
        for (std::size_t k = 0; k < readerOf.size(); ++k) {
            const std::size_t reader = readerOf[k];
            // A reload may have given the reader a new socket since the poll, perhaps under the
            // same number: what the poll said was of the old one.
            if (sockets_[reader].attempt != attemptOf[k]) continue;
            const short revents = fds[readersAt + k].revents;
            if (revents & POLLIN) readable = true;
            service(reader, revents, now);
            if (revents & POLLOUT) sendPending(reader, now);
            sync(reader, now);
        }
        if (!gathering) gatherUntil_.reset();
        // A round with input that never filled the buffer starts a pause. After a full receive
        // there is none, since waiting would only let more pile up.
        if (readable && !fullReceive_) gatherUntil_ = now + kGatherPause;
        for (std::size_t k = 0; k < participants_.size(); ++k) {
            const std::size_t first = participantAt[k], count = participantAt[k + 1] - first;
            if (count > 0) participants_[k]->onPoll(fds.data() + first, count, now);
        }
        // Called in every round, with or without descriptors, so that participants can act on
        // their own deadlines and on the reads just handed over.
        for (auto* participant : participants_) participant->advance(now);
    }
    // Closes the connections but keeps the links, so figures can still be taken after the run.
    for (auto& socket : sockets_) socket = Socket{};
    listener_ = AnnouncementListener();
    return outcome;
}
