// The consumer at the far end of a pipeline that cannot keep up: reads standard input into a
// file after a stall, then at most a given rate, until the end of input. For the logger's
// memory under a slow or stalled reader of its standard output.
//
//   slow_reader --output FILE [--stall S] [--rate BYTES_PER_S]
//
// --stall S: nothing is read for S seconds first; --rate: bytes per second from then on (0,
// the default: as fast as the writer goes). Prints one line of key=value words at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads come in slices this long, so that a rate is kept smoothly, not in one-second gulps.
constexpr auto kSlice = std::chrono::milliseconds(10);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "slow_reader: %s\n", what.c_str());
    std::exit(1);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    double stall = 0;
    double rate = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            fail("usage: slow_reader --output FILE [--stall S] [--rate BYTES_PER_S]");
        if (option == "--output") {
            output = argv[++i];
        } else if (option == "--stall") {
            stall = std::atof(argv[++i]);
        } else if (option == "--rate") {
            rate = std::atof(argv[++i]);
        } else {
            fail("unknown option " + option);
        }
    }
    if (output.empty()) fail("usage: slow_reader --output FILE [--stall S] [--rate BYTES_PER_S]");
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) fail("cannot create " + output);

    using Clock = std::chrono::steady_clock;
    std::this_thread::sleep_for(std::chrono::duration<double>(stall));
    const auto start = Clock::now();
    std::vector<char> buffer(1 << 16);
    unsigned long long total = 0;
    for (;;) {
        std::size_t want = buffer.size();
        if (rate > 0) {
            // What the rate allows by now, one slice ahead; wait for the next slice otherwise.
            const double elapsed =
                std::chrono::duration<double>(Clock::now() - start + kSlice).count();
            const double allowed = elapsed * rate - static_cast<double>(total);
            if (allowed < 1) {
                std::this_thread::sleep_for(kSlice);
                continue;
            }
            want = std::min(want, static_cast<std::size_t>(allowed));
        }
        const auto got = ::read(STDIN_FILENO, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("read failed");
        if (got == 0) break;
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(got))) fail("write failed");
        total += static_cast<unsigned long long>(got);
    }
    ::close(out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("slow_reader bytes=%llu read_s=%.3f bytes_per_s=%.0f\n", total, seconds,
                seconds > 0 ? static_cast<double>(total) / seconds : 0.0);
    return 0;
}
