/*
 * Opening picks a descriptor and puts the header ahead of the first record; callers then append to
 * the shared buffer and report it through added(), which either flushes or starts a hold time that
 * nextDeadline() and advance() act on. Every write passes through flush(). The first failure stays
 * in status_, and from then on held data is dropped without another write.
 */
#include "record_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

RecordOutput::~RecordOutput() {
    // Only a descriptor that open() got from a path is closed; one given to openFd() stays with
    // its owner. Held records are not written here, so flush() must come first.
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

bool RecordOutput::open(const std::string& path, int flushMs, std::string& error) {
    if (path.empty()) {
        openFd(STDOUT_FILENO, flushMs, ::isatty(STDOUT_FILENO) == 1);
        if (!header_.empty()) buffer_ = header_;
        if (flush()) return true;
        error = error_;
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    openFd(fd, flushMs, ::isatty(fd) == 1);
    ownsFd_ = true;
    struct stat info {};
    // A file that already holds records has its header.
    if (!header_.empty() && ::fstat(fd, &info) == 0 && info.st_size == 0) buffer_ = header_;
    if (!flush()) {
        error = path + ": " + error_;
        return false;
    }
    return true;
}

void RecordOutput::openNone() { none_ = true; }

void RecordOutput::openFd(int fd, int flushMs, bool terminal) {
    fd_ = fd;
    interval_ = std::chrono::milliseconds(flushMs);
    immediate_ = flushMs <= 0 || terminal;
}

void RecordOutput::added(LoopClock::time_point now) {
    if (none_) {
        buffer_.clear();
        return;
    }
    if (buffer_.empty()) return;
    if (immediate_ || buffer_.size() >= kFlushSize) {
        flush();
        return;
    }
    // The hold time runs from the oldest record: with 100 ms, records added at 0 and 90 both go
    // out at 100.
    if (!firstHeld_) firstHeld_ = now;
}

std::optional<LoopClock::time_point> RecordOutput::nextDeadline() const {
    if (!firstHeld_) return std::nullopt;
    return *firstHeld_ + interval_;
}

void RecordOutput::advance(LoopClock::time_point now) {
    if (firstHeld_ && now >= *firstHeld_ + interval_) flush();
}

bool RecordOutput::flush() {
    // Cleared on every path, or nextDeadline() would keep returning a time already past.
    firstHeld_.reset();
    if (status_ != Status::Ok || none_) {
        buffer_.clear();
        return status_ == Status::Ok;
    }
    const bool ok = writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

bool RecordOutput::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const auto wrote = ::write(fd_, data, size);
        if (wrote > 0) {
            data += wrote;
            size -= static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An output handed over non-blocking: wait for room rather than lose records.
            pollfd one{fd_, POLLOUT, 0};
            ::poll(&one, 1, 1000);
            continue;
        }
        // Zero bytes written for a non-empty request counts as a failure, since retrying could
        // loop forever.
        status_ = wrote < 0 && errno == EPIPE ? Status::PipeClosed : Status::Failed;
        error_ = wrote < 0 ? std::strerror(errno) : "nothing written";
        return false;
    }
    return true;
}
