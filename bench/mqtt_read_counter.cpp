// The subscriber of the MQTT benchmark: subscribes to a topic filter at QoS 1 on
// 127.0.0.1:PORT, counts the read objects that arrive (a batch holds many) until N have come
// or the time-out passes, and prints key=value figures: reads, messages, the seconds from the
// first message to the last, and reads per second over that span.
#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Count {
    std::uint64_t want = 0;
    std::uint64_t reads = 0;
    std::uint64_t messages = 0;
    Clock::time_point first, last;
    std::atomic<bool> subscribed{false};
    std::atomic<bool> done{false};
};

void onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* count = static_cast<Count*>(self);
    const auto now = Clock::now();
    if (count->messages++ == 0) count->first = now;
    count->last = now;
    // Every read object starts with its time.
    const char* p = static_cast<const char*>(message->payload);
    const char* end = p + message->payloadlen;
    static const char kKey[] = "{\"time\"";
    while ((p = static_cast<const char*>(memmem(p, std::size_t(end - p), kKey, 7))) != nullptr) {
        ++count->reads;
        p += 7;
    }
    if (count->reads >= count->want) count->done = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT FILTER N [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    Count count;
    count.want = std::strtoull(argv[3], nullptr, 10);
    const double timeout = argc > 4 ? std::atof(argv[4]) : 60;
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, &count);
    mosquitto_message_callback_set(client, onMessage);
    mosquitto_subscribe_callback_set(client, [](mosquitto*, void* self, int, int, const int*) {
        static_cast<Count*>(self)->subscribed = true;
    });
    if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(client, nullptr, argv[2], 1) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_read_counter: cannot subscribe on port %d\n", port);
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    bool told = false;
    while (!count.done && Clock::now() < deadline) {
        // The library reads one packet a call while errno holds an old EAGAIN.
        errno = 0;
        const int rc = mosquitto_loop(client, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "mqtt_read_counter: %s (%s)\n", mosquitto_strerror(rc),
                         std::strerror(errno));
            break;
        }
        if (count.subscribed && !told) {
            // The script waits for this line before it starts the publisher.
            std::fprintf(stderr, "subscribed\n");
            told = true;
        }
    }
    const double span =
        count.messages > 1 ? std::chrono::duration<double>(count.last - count.first).count() : 0;
    std::printf("reads=%llu messages=%llu seconds=%.3f reads_per_s=%.0f complete=%s\n",
                static_cast<unsigned long long>(count.reads),
                static_cast<unsigned long long>(count.messages), span,
                span > 0 ? double(count.reads) / span : 0, count.done ? "yes" : "no");
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    return count.done ? 0 : 1;
}
