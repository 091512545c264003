/*
 * Turns command bytes into runs, fills an output buffer with report frames and follows each frame
 * until it is counted. advance() generates frames while little is unsent, nextWrite() offers their
 * bytes and written() takes finished frames off queued_. They are tallied there at once or, with a
 * reset fault configured, after acknowledged(). A run's record outlives the run, because its
 * frames may still wait when it ends; flushRecords() prints it once nothing is outstanding. Faults
 * set ending_ or silent_, and both stop generation and output.
 */
#include "sim/reader_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/hex_codec.h"

namespace {

// Three bytes, so that behind tag reports in one receive the console passes it over
// instead of counting it.
const std::string kStopReply("\x7E\x52\x73\r\n", 5);
const std::string kDeviceInfoPrefix("\x7E\x52\x64", 3);

// Shows at most `max` bytes, so 40 bytes give the first 32 followed by " ...".
std::string hexText(std::string_view bytes, std::size_t max = 32) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        if (!text.empty()) text += ' ';
        text += ByteToHexString(static_cast<std::uint8_t>(bytes[i]));
    }
    if (bytes.size() > max) text += " ...";
    return text;
}

// The cast drops any fraction of a clock tick, so the result can lie just under a tick early.
// advance() therefore measures the elapsed time itself instead of relying on having been woken at
// the right moment.
ReaderSession::TimePoint after(ReaderSession::TimePoint start, double seconds) {
    return start + std::chrono::duration_cast<ReaderSession::Clock::duration>(
                       std::chrono::duration<double>(seconds));
}

double secondsBetween(ReaderSession::TimePoint from, ReaderSession::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Keeps references to the options and tags and a pointer to the scenario, so all of them must
// outlive the session. The connection number goes into the seed, so connections differ from each
// other while the same seed and number repeat the same draws.
ReaderSession::ReaderSession(const SimOptions& options, const std::vector<SimTag>& tags,
                             int connection, TimePoint /*now*/, const Scenario* scenario)
    : options_(options),
      tags_(tags),
      scenario_(scenario),
      connection_(connection),
      prng_(options.population.seed * 0x100000001B3ull + static_cast<std::uint64_t>(connection)),
      trackAcks_(options.resetAfterReports != 0 || options.resetAfterSeconds > 0) {}

void ReaderSession::log(const std::string& text) {
    logLines_.push_back("rfid-sim: connection " + std::to_string(connection_) + ": " + text);
}

// One chunk may complete several commands or none. They are handled in order, and the closing
// advance() lets a start command get its first due reports within the same call.
void ReaderSession::receive(const char* data, std::size_t size, TimePoint now) {
    std::vector<ReaderCommand> commands;
    parser_.feed(data, size, commands);
    for (const auto& command : commands) handle(command, now);
    advance(now);
}

void ReaderSession::handle(const ReaderCommand& command, TimePoint now) {
    std::string text = std::string(commandName(command.kind)) + " " + hexText(command.bytes);
    if (command.kind == CommandKind::StartInventory) {
        const auto& p = command.inventory;
        char details[96];
        std::snprintf(details, sizeof details,
                      " (TID %s, antenna mask %02x, run time %u s, count limit %u)",
                      p.withTid() ? "on" : "off", p.antennaMask, p.runTimeSeconds, p.countLimit);
        text += details;
    }
    // Commands are still logged after the session has gone silent or finished, but they change
    // nothing and get no answer.
    if (silent_ || finished_) {
        log(text + ", ignored: silent");
        return;
    }
    log(text);

    switch (command.kind) {
        case CommandKind::Opening:
        case CommandKind::Unknown:
            break;
        case CommandKind::DeviceInfoRequest:
            queue(kDeviceInfoPrefix + "rfid-sim " + options_.serial + "\r\n");
            break;
        case CommandKind::StopInventory:
            // Frames the run has already queued are not withdrawn; they leave before the stop
            // reply, which is appended behind them. A stop with no run going is answered too.
            if (run_) endRun("stop");
            queue(kStopReply);
            break;
        case CommandKind::StartInventory: {
            // The old run's queued frames still go out and count for its own number, since each
            // one carries its run.
            if (run_) endRun("restart");
            run_ = std::make_unique<Run>();
            run_->number = ++runCount_;
            run_->params = command.inventory;
            run_->start = now;
            // Either source gets its seed from a single draw, so later draws for garbage or split
            // writes do not disturb the reports within a run.
            if (scenario_ != nullptr) {
                run_->schedule = std::make_unique<ScenarioSchedule>(
                    *scenario_, command.inventory.antennaMask, command.inventory.withTid(),
                    options_.rate, prng_.next());
            } else {
                run_->generator =
                    std::make_unique<ReportGenerator>(tags_, command.inventory.antennaMask,
                                                      command.inventory.withTid(), prng_.next());
            }
            records_[run_->number];
            // Set by the first start only: the timed faults are measured from here, and later runs
            // do not postpone them.
            if (!firstRunStart_) firstRunStart_ = now;
            break;
        }
    }
}

// queuedBytes_ is a position in the whole stream. Unlike out_ it does not shrink as bytes are
// sent, so it can be compared with writtenBytes_.
void ReaderSession::queue(const std::string& bytes) {
    out_ += bytes;
    queuedBytes_ += bytes.size();
}

// The smallest report count at which a fault fires, or 0 for none. With close 0, reset 500 and
// silent 200 the cap is 200.
std::uint64_t ReaderSession::reportCap() const {
    std::uint64_t cap = 0;
    for (auto n :
         {options_.closeAfterReports, options_.resetAfterReports, options_.silentAfterReports}) {
        if (n != 0 && (cap == 0 || n < cap)) cap = n;
    }
    return cap;
}

// Time faults come first, then the run's own time limit, and only then new reports, so nothing is
// generated once one of these has ended the run.
void ReaderSession::advance(TimePoint now) {
    if (finished_ || ending_ != Ending::None) return;
    checkTimeFaults(now);
    if (silent_ || ending_ != Ending::None || !run_) return;

    Run& run = *run_;
    const auto& p = run.params;
    if (p.runTimeSeconds != 0 && secondsBetween(run.start, now) >= p.runTimeSeconds) {
        endRun("time");
        return;
    }
    const std::uint64_t cap = reportCap();
    // The size is tested before each report, so the buffer may pass kLowWater by the last frame
    // and the garbage behind it. With no rate set, this test is what keeps the loop from filling
    // memory.
    while (unsentSize() < kLowWater) {
        // The limits look at generated reports, not sent ones. endRun() destroys the object `run`
        // refers to, so these branches must return at once.
        if (p.countLimit != 0 && run.generated >= p.countLimit) {
            endRun("count");
            return;
        }
        if (options_.reportsLimit != 0 && run.generated >= options_.reportsLimit) {
            endRun("limit");
            return;
        }
        // The run stays open here: the fault itself fires in written(), when the last report is
        // handed over. The count spans runs, so with a cap of 100 and 60 reports in the first run,
        // the second stops at 40.
        if (cap != 0 && generatedOnConnection_ >= cap) return;
        const std::optional<GeneratedReport> next = nextReport(run, now);
        if (!next) return;
        const GeneratedReport& report = *next;
        queue(report.frame);
        // Must follow queue(), because queuedBytes_ is then the position just behind this frame.
        // Frames of 30 and 20 bytes get the end positions 30 and 50.
        queued_.push_back({queuedBytes_, run.number, report.antenna, report.frame.size()});
        ++records_[run.number].unsent;
        ++run.generated;
        ++generatedOnConnection_;

        // The fault fires as soon as the report reaching the cap is written, when garbage behind
        // it might be unsent or cut off. So with garbage every 10 reports and a cap of 20, it
        // follows report 10 but not report 20.
        const bool lastBeforeFault = cap != 0 && generatedOnConnection_ >= cap;
        if (options_.garbageEvery != 0 && generatedOnConnection_ % options_.garbageEvery == 0 &&
            !lastBeforeFault) {
            const std::string junk = makeGarbage(prng_);
            queue(junk);
            queued_.push_back({queuedBytes_, run.number, 0, junk.size()});
            ++records_[run.number].unsent;
        }
    }
}

std::optional<GeneratedReport> ReaderSession::nextReport(Run& run, TimePoint now) {
    const double elapsed = secondsBetween(run.start, now);
    if (run.schedule) {
        run.scheduleNext = run.schedule->nextAt(elapsed);
        // A time still ahead stays in scheduleNext, where the const nextDeadline() can read it
        // without touching the schedule.
        if (!run.scheduleNext || *run.scheduleNext > elapsed) return std::nullopt;
        // Known again only when the next one is asked for.
        run.scheduleNext.reset();
        return run.schedule->take();
    }
    if (!run.generator->canGenerate()) return std::nullopt;
    if (options_.rate > 0) {
        // Reports due so far, the first one at time 0. At rate 10 and 0.25 s this is floor(2.5) +
        // 1 = 3, for the times 0, 0.1 and 0.2; after a delay the missed ones are made up.
        const double due = std::floor(options_.rate * elapsed) + 1;
        if (static_cast<double>(run.generated) >= due) return std::nullopt;
    }
    return run.generator->next();
}

// Nothing is due before the first run, and a setting of 0 turns its fault off. If several are due
// in one call, reset wins over close and close over silence.
void ReaderSession::checkTimeFaults(TimePoint now) {
    if (!firstRunStart_) return;
    const auto due = [&](double seconds) {
        return seconds > 0 && secondsBetween(*firstRunStart_, now) >= seconds;
    };
    if (due(options_.resetAfterSeconds)) {
        ending_ = Ending::Reset;
        endingReason_ = "reset";
    } else if (due(options_.closeAfterSeconds)) {
        ending_ = Ending::Close;
        endingReason_ = "close";
    } else if (!silent_ && due(options_.silentAfterSeconds)) {
        goSilent();
    }
}

// Counts reports whose last byte went to the socket, leaving garbage out, with the same precedence
// as the timed faults.
void ReaderSession::checkReportFaults() {
    const std::uint64_t sent = handedOver_;
    const auto reached = [sent](std::uint64_t n) { return n != 0 && sent >= n; };
    if (reached(options_.resetAfterReports)) {
        ending_ = Ending::Reset;
        endingReason_ = "reset";
    } else if (reached(options_.closeAfterReports)) {
        ending_ = Ending::Close;
        endingReason_ = "close";
    } else if (!silent_ && reached(options_.silentAfterReports)) {
        goSilent();
    }
}

// Drops everything unsent, including the rest of a half-written frame. Each dropped frame must be
// taken off its record's unsent count, or that record would wait in flushRecords() until finish().
// Frames awaiting acknowledgement stay in inFlight_ and can still be counted.
void ReaderSession::goSilent() {
    silent_ = true;
    log("falling silent");
    if (run_) endRun("silent");
    for (const auto& q : queued_) --records_[q.run].unsent;
    queued_.clear();
    out_.clear();
    outPos_ = 0;
    flushRecords();
}

// The earliest of the times at which a fault, the run's end or a report falls due. The result may
// already be past, which means advance() is due now.
std::optional<ReaderSession::TimePoint> ReaderSession::nextDeadline() const {
    std::optional<TimePoint> next;
    const auto consider = [&next](TimePoint t) {
        if (!next || t < *next) next = t;
    };
    if (finished_ || ending_ != Ending::None) return next;
    if (firstRunStart_) {
        for (double s : {options_.closeAfterSeconds, options_.resetAfterSeconds}) {
            if (s > 0) consider(after(*firstRunStart_, s));
        }
        if (!silent_ && options_.silentAfterSeconds > 0) {
            consider(after(*firstRunStart_, options_.silentAfterSeconds));
        }
    }
    if (run_ && !silent_) {
        const auto& p = run_->params;
        if (p.runTimeSeconds != 0) consider(after(run_->start, p.runTimeSeconds));
        if (run_->schedule) {
            // With a full buffer no report deadline is needed: written() calls advance(), which
            // refills it.
            if (run_->scheduleNext && unsentSize() < kLowWater) {
                consider(after(run_->start, *run_->scheduleNext));
            }
        } else if (options_.rate > 0 && unsentSize() < kLowWater) {
            // The inverse of the due count in nextReport(): after 3 reports at rate 10 the next is
            // due at 0.3 s.
            consider(after(run_->start, static_cast<double>(run_->generated) / options_.rate));
        }
    }
    return next;
}

// The view points into out_, so it must be used before any call that queues or removes bytes.
std::string_view ReaderSession::nextWrite() {
    if (finished_ || silent_ || ending_ != Ending::None) return {};
    std::string_view bytes(out_);
    bytes.remove_prefix(outPos_);
    if (options_.splitWrites != 0 && !bytes.empty()) {
        // A piece length is drawn only when the last piece is used up. If 3 is drawn and the
        // socket takes 2 bytes, the next call offers the remaining 1.
        if (pieceLeft_ == 0) {
            pieceLeft_ = static_cast<std::size_t>(prng_.between(1, options_.splitWrites));
        }
        bytes = bytes.substr(0, pieceLeft_);
    }
    return bytes;
}

void ReaderSession::written(std::size_t size, TimePoint now) {
    size = std::min(size, unsentSize());
    outPos_ += size;
    writtenBytes_ += size;
    pieceLeft_ -= std::min(pieceLeft_, size);
    // A frame leaves the queue only with its last byte. With ends at 30 and 50 and 45 bytes
    // written, the first is done and the second waits for 5 more.
    while (!queued_.empty() && queued_.front().endByte <= writtenBytes_) {
        const Queued q = queued_.front();
        queued_.pop_front();
        if (q.antenna != 0) ++handedOver_;
        if (trackAcks_) {
            inFlight_.push_back(q);
        } else {
            count(q);
        }
    }
    // Moving the unsent rest to the front only now and then keeps small writes cheap.
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
    } else if (outPos_ > kLowWater) {
        out_.erase(0, outPos_);
        outPos_ = 0;
    }
    flushRecords();
    // Comes before advance(), so that a fault reached by this write stops further generation.
    checkReportFaults();
    advance(now);
}

// Settles one frame in its run's record and in the connection's tally. The record still exists,
// because an unsent count above 0 keeps flushRecords() from erasing it.
void ReaderSession::count(const Queued& q) {
    RunRecord& record = records_[q.run];
    --record.unsent;
    if (q.antenna == 0) {
        record.tally.garbageBytes += q.size;
        tally_.garbageBytes += q.size;
    } else {
        record.tally.add(q.antenna);
        tally_.add(q.antenna);
    }
}

void ReaderSession::acknowledged(std::uint64_t stillQueued) {
    // The min() keeps the subtraction from wrapping below 0. With 500 bytes written and 120 still
    // queued, 380 are delivered: a frame ending at 380 counts, one ending at 381 waits.
    const std::uint64_t delivered = writtenBytes_ - std::min(stillQueued, writtenBytes_);
    bool any = false;
    while (!inFlight_.empty() && inFlight_.front().endByte <= delivered) {
        count(inFlight_.front());
        inFlight_.pop_front();
        any = true;
    }
    if (any) flushRecords();
}

// Needs a current run and a non-empty reason, since an empty `end` marks a run as still going. Its
// summary line appears now only if none of its frames is outstanding.
void ReaderSession::endRun(const std::string& reason) {
    records_[run_->number].end = reason;
    log("run " + std::to_string(run_->number) + " ends (" + reason + ") after " +
        std::to_string(run_->generated) + " reports generated");
    run_.reset();
    flushRecords();
}

// Prints and removes the records that have ended and wait for no frame. A later run without
// reports can thus be printed before an earlier one whose frames are still waiting.
void ReaderSession::flushRecords() {
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.end.empty() || it->second.unsent != 0) {
            ++it;
            continue;
        }
        summaryLines_.push_back("rfid-sim run: connection=" + std::to_string(connection_) +
                                " run=" + std::to_string(it->first) + " end=" + it->second.end +
                                " " + formatTally(it->second.tally));
        it = records_.erase(it);
    }
}

void ReaderSession::finish(const std::string& reason) {
    if (finished_) return;
    // A fault that has fired names the end itself, whatever reason the caller passes.
    const std::string why = endingReason_.empty() ? reason : endingReason_;
    if (run_) endRun(why);
    if (ending_ == Ending::Reset) {
        std::uint64_t lost = 0;
        for (const Queued& q : inFlight_) lost += q.antenna != 0 ? 1 : 0;
        if (lost != 0) {
            log(std::to_string(lost) +
                " reports were still in the socket at the reset; not counted as sent");
        }
    } else {
        // Without a reset the socket still delivers what it holds.
        for (const Queued& q : inFlight_) count(q);
    }
    inFlight_.clear();
    // Frames not fully written will not be sent any more; clearing the counts releases the records
    // that waited for them, so that every run line precedes the connection line.
    for (auto& [number, record] : records_) {
        record.unsent = 0;
        if (record.end.empty()) record.end = why;
    }
    queued_.clear();
    flushRecords();
    finished_ = true;
    summaryLines_.push_back("rfid-sim connection: connection=" + std::to_string(connection_) +
                            " end=" + why + " runs=" + std::to_string(runCount_) + " " +
                            formatTally(tally_));
}

std::vector<std::string> ReaderSession::takeSummaryLines() {
    std::vector<std::string> lines;
    lines.swap(summaryLines_);
    return lines;
}

std::vector<std::string> ReaderSession::takeLogLines() {
    std::vector<std::string> lines;
    lines.swap(logLines_);
    return lines;
}
