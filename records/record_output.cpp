#include "records/record_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// False only when the last byte could be read and is not a line end.
bool endsWithLineEnd(int fd, off_t size) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1) return last == '\n';
    // Opened for writing only (a shell's >>): read it through a descriptor of its own.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return true;
    const bool read = ::pread(reader, &last, 1, size - 1) == 1;
    ::close(reader);
    return !read || last == '\n';
}

}  // namespace

RecordOutput::~RecordOutput() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

bool RecordOutput::open(const std::string& path, int flushMs, std::string& error) {
    int fd = STDOUT_FILENO;
    if (!path.empty()) {
        // A FIFO blocks here until it has a reader; the caller opens the output before it
        // catches the signals, so that one still ends the program.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    openFd(fd, flushMs, ::isatty(fd) == 1);
    ownsFd_ = !path.empty();
    struct stat info {};
    if (::fstat(fd, &info) != 0) info = {};
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        // A file that already holds records has its header; a last line cut off (the
        // program killed, the power gone) is ended, so that the next record stands alone.
        if (!endsWithLineEnd(fd, info.st_size)) buffer_ = "\n";
    } else {
        buffer_ = header_;
    }
    isSocket_ = S_ISSOCK(info.st_mode);
    if (isSocket_) {
        polled_ = true;  // each send is non-blocking by itself
    } else if (!polled_ && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
        if (ownsFd_) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            polled_ = true;
        } else {
            // Standard output's description is shared with the shell and the rest of the
            // pipeline: a description of our own is made non-blocking instead.
            const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (own >= 0) {
                fd_ = own;
                ownsFd_ = true;
                polled_ = true;
            } else if (errno == ENXIO && S_ISFIFO(info.st_mode)) {
                // The reading end is gone already (| head that has ended).
                fail(EPIPE);
                return true;
            }
        }
    }
    if (flush() || status_ == Status::PipeClosed) return true;
    error = path.empty() ? error_ : path + ": " + error_;
    return false;
}

bool RecordOutput::reopen(const std::string& path, std::string& error) {
    struct stat info {};
    if (none_ || path.empty() || !ownsFd_ || status_ != Status::Ok || ::fstat(fd_, &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return true;
    }
    const int next = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (next < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(next);
    // A regular file takes everything at once.
    if (!flush()) {
        error = path + ": " + error_;
        return false;
    }
    ::close(fd_);
    fd_ = -1;
    ownsFd_ = false;
    buffer_.clear();
    written_ = 0;
    return open(path, static_cast<int>(interval_.count()), error);
}

void RecordOutput::openNone() { none_ = true; }

void RecordOutput::openFd(int fd, int flushMs, bool terminal) {
    fd_ = fd;
    interval_ = std::chrono::milliseconds(flushMs);
    immediate_ = flushMs <= 0 || terminal;
    const int flags = ::fcntl(fd, F_GETFL);
    polled_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
    struct stat info {};
    if (::fstat(fd, &info) == 0) watchClose_ = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

void RecordOutput::added(LoopClock::time_point now) {
    if (none_ || status_ != Status::Ok) {
        buffer_.clear();
        written_ = 0;
        return;
    }
    if (held() == 0 || waiting_) return;  // while waiting, the poll writes it
    if (immediate_ || held() >= kFlushSize) {
        flush();
        return;
    }
    if (!firstHeld_) firstHeld_ = now;
}

std::optional<LoopClock::time_point> RecordOutput::nextDeadline() const {
    if (!firstHeld_ || waiting_) return std::nullopt;
    return *firstHeld_ + interval_;
}

void RecordOutput::advance(LoopClock::time_point now) {
    if (firstHeld_ && !waiting_ && now >= *firstHeld_ + interval_) flush();
}

void RecordOutput::fail(int error) {
    status_ = error == EPIPE || error == ECONNRESET ? Status::PipeClosed : Status::Failed;
    error_ = error != 0 ? std::strerror(error) : "nothing written";
    buffer_.clear();
    written_ = 0;
    firstHeld_.reset();
    waiting_ = false;
}

bool RecordOutput::flush() {
    firstHeld_.reset();
    if (status_ != Status::Ok || none_) {
        buffer_.clear();
        written_ = 0;
        return status_ == Status::Ok;
    }
    while (written_ < buffer_.size()) {
        const char* data = buffer_.data() + written_;
        const std::size_t size = buffer_.size() - written_;
        const auto wrote = isSocket_ ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                     : ::write(fd_, data, size);
        if (wrote > 0) {
            written_ += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            // A signal: back to the loop, which handles it and comes back here once the
            // output can take more (polled, even when it blocks), not at the next record.
            waiting_ = true;
            return true;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waiting_ = true;
            // Written bytes are dropped from the front once they are the greater part, so
            // that a slow reader does not make each write move the whole buffer.
            if (written_ >= held()) {
                buffer_.erase(0, written_);
                written_ = 0;
            }
            return true;
        }
        fail(wrote < 0 ? errno : 0);
        return false;
    }
    buffer_.clear();
    written_ = 0;
    waiting_ = false;
    return true;
}

int RecordOutput::pollFd() const {
    if (none_ || status_ != Status::Ok) return -1;
    if (waiting_) return fd_;
    return polled_ && watchClose_ ? fd_ : -1;
}

short RecordOutput::pollEvents() const { return waiting_ ? POLLOUT : 0; }

void RecordOutput::onPoll(short revents) {
    if (revents & POLLNVAL) {
        fail(EBADF);
    } else if ((revents & (POLLERR | POLLHUP)) && held() == 0 && watchClose_) {
        // Nothing to write, but the reader has gone: the pipe is closed now, not at the next
        // record (which may be long in coming).
        fail(EPIPE);
    } else if (revents & (POLLOUT | POLLERR | POLLHUP)) {
        waiting_ = false;
        flush();
    }
}

std::size_t RecordOutput::finish() {
    // A blocking output that a signal had to interrupt is stalled: another write would
    // block the end for good.
    if (waiting_ && !polled_ && !none_ && status_ == Status::Ok) return held();
    waiting_ = false;
    flush();
    return status_ == Status::Ok && !none_ ? held() : 0;
}
