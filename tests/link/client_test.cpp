// The link against a scripted reader on loopback, in a network namespace of its own.
#include "link/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>
#include <vector>

#include "tests/harness/link_stop.h"
#include "tests/harness/scripted_reader.h"

using namespace std::chrono_literals;

namespace {

constexpr int kPort = 9611;

// A stream that several threads may write while the test reads it.
class SharedText : public std::stringbuf {
  public:
    std::string text() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return str();
    }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return std::stringbuf::overflow(c);
    }

  private:
    std::recursive_mutex mutex_;  // xsputn may call overflow
};

struct Messages {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> list;

    Client::MessageHandler handler() {
        return [this](const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(message);
            arrived.notify_all();
        };
    }
    // Until the messages hold `size` bytes in all.
    bool waitForBytes(std::size_t size) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, 10s, [&] {
            std::size_t total = 0;
            for (const auto& message : list) total += message.size();
            return total >= size;
        });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

class ClientTest : public ::testing::Test {
  protected:
    SharedText outText, errText;
    std::ostream out{&outText}, err{&errText};
    Messages messages;
    ScriptedReader reader{kPort};
};

const std::string kFrame = hexBytes("7E 52 54 05 01 30 00 0D 0A");

TEST_F(ClientTest, DeliversFramesCutAnywhereWholeAndInOrder) {
    const std::string two = kFrame + hexBytes("7E 52 64 01 0D 0A");
    reader.expect("\x7E").sendInPieces(kFrame, {1}).send(two).sendInPieces(two, {3, 7});
    reader.start();
    Client client("127.0.0.1", kPort, out, err);
    ASSERT_TRUE(client.start(messages.handler()));
    EXPECT_TRUE(client.sendMessage("7E"));
    ASSERT_TRUE(reader.finished());
    ASSERT_TRUE(messages.waitForBytes(kFrame.size() + 2 * two.size()));
    // Where TCP cuts the stream varies from run to run; what arrives may not.
    std::string delivered;
    for (const auto& message : messages.snapshot()) {
        ASSERT_GE(message.size(), 2u);
        EXPECT_EQ(message.substr(message.size() - 2), "\r\n");
        delivered += message;
    }
    EXPECT_EQ(delivered, kFrame + two + two);
    EXPECT_EQ(errText.text(), "");
    EXPECT_EQ(outText.text(), "7E\n");
    EXPECT_TRUE(stopsWhileItsReceiveBlocks(client, kPort));
}

TEST_F(ClientTest, ReaderClosingIsReportedOnceAfterWhatWasStillKept) {
    reader.send(hexBytes("7E 52")).pause(100ms).close();
    reader.start();
    Client client("127.0.0.1", kPort, out, err);
    ASSERT_TRUE(client.start(messages.handler()));
    ASSERT_TRUE(reader.finished());
    for (int i = 0; i < 500 && errText.text().find("disconnected") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(outText.text(), "7E 52 ");
    EXPECT_EQ(errText.text(), "Received incomplete or corrupted message.\nServer disconnected!\n");
    EXPECT_FALSE(client.sendMessage("7E,61,73,0D,0A"));
    EXPECT_EQ(outText.text(), "7E 52 ");  // no echo when not running
    EXPECT_EQ(errText.text(),
              "Received incomplete or corrupted message.\nServer disconnected!\n"
              "Client is not running!\n");
    // Starting again after the loop ended by itself reaps the old thread and socket; the
    // reader's listening socket still takes the new connection into its backlog.
    EXPECT_TRUE(client.start(messages.handler()));
    EXPECT_TRUE(client.sendMessage("7E"));
}

TEST_F(ClientTest, SendChecksItsInputAndNeverRaisesSigpipe) {
    reader.expect(hexBytes("7E 61")).reset();
    reader.start();
    Client client("127.0.0.1", kPort, out, err);
    ASSERT_TRUE(client.start(messages.handler()));
    EXPECT_TRUE(client.sendMessage(""));        // an empty line, no bytes, success
    EXPECT_FALSE(client.sendMessage("  ,G1"));  // no digit in a pair
    EXPECT_TRUE(client.sendMessage("7E,61"));
    ASSERT_TRUE(reader.finished()) << reader.failure();
    // The reader has reset the connection: sends now fail with an error, not a signal.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !client.sendMessage("7E,61,73,0D,0A");
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(reader.received(), hexBytes("7E 61"));
    // The reset reaches the receive loop as an error, or as an end of stream when a failed
    // send has already taken the error; either way the loop reports it and ends.
    const auto reported = [&] {
        const std::string errors = errText.text();
        return errors.find("Failed to receive message!\n") != std::string::npos ||
               errors.find("Server disconnected!\n") != std::string::npos;
    };
    for (int i = 0; i < 500 && !reported(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reported());
    EXPECT_EQ(errText.text().substr(0, 32), "Not a hex string, nothing sent!\n");
}

TEST_F(ClientTest, AHandlerThatThrowsIsReportedAndReceivingGoesOn) {
    reader.send(kFrame).pause(50ms).send(kFrame);
    reader.start();
    Client client("127.0.0.1", kPort, out, err);
    int calls = 0;
    std::mutex mutex;
    std::condition_variable done;
    ASSERT_TRUE(client.start([&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        done.notify_all();
        if (++calls == 1) throw std::runtime_error("boom");
    }));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return calls == 2; }));
    EXPECT_EQ(errText.text(), "Message handler failed: boom\n");
    lock.unlock();
    EXPECT_TRUE(stopsWhileItsReceiveBlocks(client, kPort));
}

TEST_F(ClientTest, SecondStartIsRefusedAndStopDoesNotWaitForTheReader) {
    reader.pause(30s);  // a reader that never says anything
    reader.start();
    Client client("127.0.0.1", kPort, out, err);
    ASSERT_TRUE(client.start(messages.handler()));
    EXPECT_FALSE(client.start(nullptr));
    EXPECT_EQ(errText.text(), "Client is already running!\n");
    // stop() must return although the receive thread is blocked.
    EXPECT_TRUE(stopsWhileItsReceiveBlocks(client, kPort));

    EXPECT_FALSE(client.sendMessage("7E"));
    EXPECT_EQ(errText.text(), "Client is already running!\nClient is not running!\n");
}

TEST(ClientStart, RejectsAddressesAndFailedConnectionsQuietlyOtherwise) {
    struct Case {
        const char* address;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0", "Invalid server IP address!\n"},
        {"localhost", "Invalid server IP address!\n"},
        {"", "Invalid server IP address!\n"},
        {"127.0.0.1", "Failed to connect to server!\n"},  // nobody listens
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::ostringstream out, err;
        {
            Client client(c.address, kPort, out, err);
            EXPECT_FALSE(client.start([](const std::string&) {}));
            EXPECT_FALSE(client.sendMessage("7E"));
        }  // destroying a client that never connected prints nothing more
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), std::string(c.error) + "Client is not running!\n");
    }
}

}  // namespace
