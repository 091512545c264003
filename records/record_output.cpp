#include "records/record_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Blocks given to one writev: 4 MiB at a time is plenty, and far below IOV_MAX.
constexpr std::size_t kWriteBlocks = 64;

// False only when the last byte could be read and is not a line end.
bool endsWithLineEnd(int fd, off_t size) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1) return last == '\n';
    // Opened for writing only (a shell's >>): read it through a descriptor of its own.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader) return true;
    const bool read = ::pread(reader.get(), &last, 1, size - 1) == 1;
    return !read || last == '\n';
}

}  // namespace

RecordOutput::~RecordOutput() = default;

bool RecordOutput::open(const std::string& path, int flushMs, std::string& error) {
    int fd = STDOUT_FILENO;
    if (!path.empty()) {
        // A FIFO blocks here until it has a reader; the caller opens the output before it
        // catches the signals, so that one still ends the program.
        owned_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!owned_) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        fd = owned_.get();
    }
    openFd(fd, flushMs, ::isatty(fd) == 1);
    struct stat info {};
    if (::fstat(fd, &info) != 0) info = {};
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        // A file that already holds records has its header; a last line cut off (the
        // program killed, the power gone) is ended, so that the next record stands alone.
        if (!endsWithLineEnd(fd, info.st_size)) tail_ = "\n";
    } else {
        tail_ = header_;
    }
    tail_.reserve(kBlockCapacity);
    isSocket_ = S_ISSOCK(info.st_mode);
    if (isSocket_) {
        polled_ = true;  // each send is non-blocking by itself
    } else if (!polled_ && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
        if (owned_) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            polled_ = true;
        } else {
            // Standard output's description is shared with the shell and the rest of the
            // pipeline: a description of our own is made non-blocking instead.
            owned_.reset(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (owned_) {
                fd_ = owned_.get();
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
    if (none_ || path.empty() || !owned_ || status_ != Status::Ok || ::fstat(fd_, &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return true;
    }
    if (const UniqueFd next(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        !next) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // A regular file takes everything; a signal may cut one write short, not the next.
    for (int tries = 0; held() > 0 && status_ == Status::Ok && tries < 8; ++tries) {
        waiting_ = false;
        flush();
    }
    if (status_ != Status::Ok || held() > 0) {
        error = path + ": " + (status_ != Status::Ok ? error_ : "the old file took no more");
        return false;
    }
    owned_.reset();
    fd_ = -1;
    dropAll();
    return open(path, static_cast<int>(interval_.count()), error);
}

void RecordOutput::openNone() { none_ = true; }

void RecordOutput::openFd(int fd, int flushMs, bool terminal) {
    fd_ = fd;
    interval_ = std::chrono::milliseconds(flushMs);
    immediate_ = flushMs <= 0 || terminal;
    tail_.reserve(kBlockCapacity);
    const int flags = ::fcntl(fd, F_GETFL);
    polled_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
    struct stat info {};
    if (::fstat(fd, &info) == 0) watchClose_ = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

std::size_t RecordOutput::reserved() const {
    std::size_t bytes = tail_.capacity() + spare_.capacity();
    for (const auto& block : sealed_) bytes += block.capacity();
    return bytes;
}

void RecordOutput::seal() {
    std::string next;
    next.swap(spare_);
    next.reserve(kBlockCapacity);
    sealedBytes_ += tail_.size();
    sealed_.push_back(std::move(tail_));
    tail_.swap(next);
}

void RecordOutput::consume(std::size_t bytes) {
    written_ += bytes;
    while (!sealed_.empty() && written_ >= sealed_.front().size()) {
        std::string& head = sealed_.front();
        written_ -= head.size();
        sealedBytes_ -= head.size();
        // One block is kept for the next tail; one that had to grow is let go.
        if (spare_.capacity() < kBlockSize && head.capacity() <= kBlockCapacity) {
            head.clear();
            spare_.swap(head);
        }
        sealed_.pop_front();
    }
    if (sealed_.empty() && written_ >= tail_.size()) {
        tail_.clear();
        written_ = 0;
    }
}

void RecordOutput::dropAll() {
    sealed_.clear();
    sealedBytes_ = 0;
    tail_.clear();
    written_ = 0;
}

bool RecordOutput::takeAdded() {
    if (none_ || status_ != Status::Ok) {
        dropAll();
        return false;
    }
    if (tail_.size() >= kBlockSize) seal();
    if (held() == 0 || waiting_) return false;  // while waiting, the poll writes it
    if (immediate_ || held() >= kFlushSize) {
        flush();
        return false;
    }
    return true;
}

void RecordOutput::added(LoopClock::time_point now) {
    if (takeAdded() && !firstHeld_) firstHeld_ = now;
}

void RecordOutput::added() {
    if (takeAdded() && !firstHeld_) firstHeld_ = LoopClock::now();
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
    dropAll();
    spare_ = std::string();
    firstHeld_.reset();
    waiting_ = false;
}

bool RecordOutput::flush() {
    firstHeld_.reset();
    if (status_ != Status::Ok || none_) {
        dropAll();
        return status_ == Status::Ok;
    }
    iovec parts[kWriteBlocks];
    while (held() > 0) {
        std::size_t count = 0;
        std::size_t skip = written_;
        const auto take = [&](const std::string& block) {
            parts[count].iov_base = const_cast<char*>(block.data() + skip);
            parts[count].iov_len = block.size() - skip;
            if (parts[count].iov_len > 0) ++count;
            skip = 0;
        };
        for (std::size_t i = 0; i < sealed_.size() && count < kWriteBlocks; ++i) take(sealed_[i]);
        if (count < kWriteBlocks) take(tail_);
        ssize_t wrote = 0;
        if (isSocket_) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            wrote = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            wrote = ::writev(fd_, parts, static_cast<int>(count));
        }
        if (wrote > 0) {
            consume(static_cast<std::size_t>(wrote));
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
            return true;
        }
        fail(wrote < 0 ? errno : 0);
        return false;
    }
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
