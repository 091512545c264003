// Bytes the HTTP post holds per read while the receiver is away: its link is fed N reads
// (12-byte EPCs, with and without a 12-byte TID) as the sink gives them, and the heap's growth
// is divided by N. Prints key=value lines for bench/post_bench.sh.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "post/post_link.h"
#include "records/record_format.h"

namespace {

std::size_t heapInUse() { return mallinfo2().uordblks; }

void measure(std::uint64_t n, bool tid) {
    PostLinkSettings settings;
    settings.queueLimit = n;
    std::string epc(12, '\0'), tidBytes(12, '\x5A');
    TagReport report;
    report.antennaMask = 1;
    report.pc[0] = 0x30;
    report.rssi[0] = '-';
    report.rssi[1] = '6';
    report.rssi[2] = '1';
    report.frequency[1] = 0x0D;
    report.frequency[2] = 0xF8;
    report.hasTid = tid;
    if (tid) report.tid = tidBytes;
    std::string json;
    std::size_t jsonBytes = 0;
    const auto now = LoopClock::now();
    const std::size_t before = heapInUse();
    {
        PostLink link(settings);
        for (std::uint64_t i = 0; i < n; ++i) {
            for (int b = 0; b < 8; ++b) epc[4 + b] = static_cast<char>(i >> (8 * b));
            report.epc = epc;
            const TagRead read = makeTagRead(report, 1'800'000'000'000'000 + std::int64_t(i), 0);
            json.clear();
            appendReadJson(read, "dock-1", json);
            jsonBytes = json.size();
            link.add(json, now);
        }
        const std::size_t after = heapInUse();
        std::printf("held_reads=%llu tid=%s bytes_per_read=%.1f json_bytes=%zu held=%llu\n",
                    static_cast<unsigned long long>(n), tid ? "yes" : "no",
                    double(after - before) / double(n), jsonBytes,
                    static_cast<unsigned long long>(link.figures().held));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    measure(n, false);
    measure(n, true);
    return 0;
}
