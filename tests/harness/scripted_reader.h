// A scripted reader peer: listens on 127.0.0.1 (port 9600 by default), accepts one
// connection and runs its script in a thread of its own, recording every byte it
// receives. Steps run in order; every wait has a time-out, so a failing test never hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

class ScriptedReader {
  public:
    using Bytes = std::string;  // raw bytes, any value

    explicit ScriptedReader(int port = 9600);
    ~ScriptedReader();  // stops the script, closes everything

    // --- building the script (before start()) ---
    // Waits until the received bytes contain `bytes`, searching from the end of what the
    // previous expect() matched; fails the script on time-out.
    ScriptedReader& expect(const Bytes& bytes);
    ScriptedReader& send(const Bytes& bytes);
    // Sends the bytes in pieces of the given sizes (the last size repeats), one send call
    // each, with `gap` between them.
    ScriptedReader& sendInPieces(const Bytes& bytes, std::vector<std::size_t> sizes,
                                 std::chrono::milliseconds gap = std::chrono::milliseconds(20));
    ScriptedReader& pause(std::chrono::milliseconds duration);
    ScriptedReader& close();                                  // orderly close (FIN)
    ScriptedReader& reset();                                  // abortive close (RST)
    ScriptedReader& run(std::function<void(int fd)> action);  // anything else

    // Listens now (so the console can connect at once) and runs the script once a
    // connection is accepted.
    void start();

    // Waits until the whole script has run; false on time-out or a failed expect().
    bool finished(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits until at least `size` bytes have been received in all.
    bool waitForReceived(std::size_t size,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until receiving has ended (the console closed its end, or the script reset the
    // connection), so that received() then holds every byte that arrived.
    bool waitForPeerClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    Bytes received() const;  // every byte received so far, in order
    bool connected() const;
    std::string failure() const;  // why the script stopped early, if it did

  private:
    struct Step {
        std::function<bool()> action;
    };
    void serve();
    bool waitFor(std::function<bool()> predicate, std::chrono::milliseconds timeout);

    int port_;
    int listenFd_ = -1;
    int connFd_ = -1;
    std::vector<Step> steps_;
    std::thread thread_;
    std::thread recvThread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Bytes received_;
    std::size_t expectFrom_ = 0;
    bool connected_ = false;
    bool done_ = false;
    bool peerClosed_ = false;
    bool stopping_ = false;
    std::string failure_;
};

// The byte sequence every console sends right after connecting.
std::string openingBytes();
