#include "link/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <string_view>

#include "link/receive_assembler.h"
#include "protocol/hex_codec.h"

namespace {

constexpr std::size_t kRecvBufferSize = 1024;
constexpr std::size_t kMaxReceive = 1023;

// A line and its end in one write, so that another thread's output cannot fall between.
void writeLine(std::ostream& stream, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    stream << line << std::flush;
}

void errorLine(std::ostream& err, std::string_view text) { writeLine(err, text); }

// Bytes that never became a frame: shown in hex on the console, then reported.
class ConsoleSink final : public ReceiveAssembler::Sink {
  public:
    ConsoleSink(std::ostream& out, std::ostream& err, const Client::MessageHandler& handler,
                std::mutex& mutex)
        : out_(out), err_(err), handler_(handler), mutex_(mutex) {}

    void onMessage(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handler_) return;
        // A handler that throws must not take the link down with it.
        try {
            handler_(message);
        } catch (const std::exception& e) {
            errorLine(err_, std::string("Message handler failed: ") + e.what());
        } catch (...) {
            errorLine(err_, "Message handler failed!");
        }
    }

    void onDropped(const std::string& bytes) override {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string dump;
        dump.reserve(bytes.size() * 3);
        for (unsigned char byte : bytes) {
            dump.push_back(kDigits[byte >> 4]);
            dump.push_back(kDigits[byte & 0xF]);
            dump.push_back(' ');
        }
        // No line end of its own: the next output continues the line.
        out_ << dump << std::flush;
        errorLine(err_, "Received incomplete or corrupted message.");
    }

  private:
    std::ostream& out_;
    std::ostream& err_;
    const Client::MessageHandler& handler_;
    std::mutex& mutex_;
};

}  // namespace

Client::Client(const std::string& ip, int port) : Client(ip, port, std::cout, std::cerr) {}

Client::Client(const std::string& ip, int port, std::ostream& out, std::ostream& err)
    : serverIp(ip), serverPort(port), out_(out), err_(err) {}

Client::~Client() {
    stop();
    reapFinishedLoop();
    messageCallback = nullptr;
}

bool Client::start(MessageHandler handler) {
    if (running) {
        errorLine(err_, "Client is already running!");
        return false;
    }
    reapFinishedLoop();
    messageCallback = std::move(handler);

    sockfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sockfd < 0) {
        errorLine(err_, "Failed to create socket!");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(serverPort & 0xFFFF));
    if (::inet_pton(AF_INET, serverIp.c_str(), &address.sin_addr) != 1) {
        errorLine(err_, "Invalid server IP address!");
        closeSocket();
        return false;
    }
    // No retry on EINTR: a second connect on the same socket cannot succeed.
    const int rc = ::connect(sockfd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc < 0) {
        errorLine(err_, "Failed to connect to server!");
        closeSocket();
        return false;
    }
    // Set before the thread starts, so that its first look finds it set.
    running = true;
    recvThread = std::thread(&Client::recvLoop, this);
    return true;
}

bool Client::sendMessage(const std::string& hex) {
    if (!running) {
        errorLine(err_, "Client is not running!");
        return false;
    }
    writeLine(out_, hex);
    const auto bytes = HexstringToByteGroup(hex);
    if (!bytes) {
        errorLine(err_, "Not a hex string, nothing sent!");
        return false;
    }
    // MSG_NOSIGNAL: a reader that has gone away gives an error here, not SIGPIPE.
    ssize_t sent;
    do {
        sent = ::send(sockfd, bytes->data(), bytes->size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        errorLine(err_, "Failed to send message!");
        return false;
    }
    return true;
}

void Client::stop() {
    if (!running) return;
    running = false;
    // The receive thread may be blocked in recv; shutting the socket down wakes it.
    ::shutdown(sockfd, SHUT_RDWR);
    if (recvThread.joinable()) recvThread.join();
    closeSocket();
}

void Client::joinEndedReceiver() {
    if (!running && recvThread.joinable()) recvThread.join();
}

// A loop that ended by itself leaves a finished thread and an open socket behind.
void Client::reapFinishedLoop() {
    if (running) return;
    joinEndedReceiver();
    closeSocket();
}

void Client::closeSocket() {
    if (sockfd >= 0) ::close(sockfd);
    sockfd = -1;
}

void Client::recvLoop() {
    char buffer[kRecvBufferSize];
    ReceiveAssembler assembler;
    ConsoleSink sink(out_, err_, messageCallback, callbackMutex);
    while (running) {
        const ssize_t received = ::recv(sockfd, buffer, kMaxReceive, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            // After stop() the end of the connection is expected and not reported.
            if (!running.exchange(false)) return;
            assembler.finish(sink);
            errorLine(err_, received == 0 ? "Server disconnected!" : "Failed to receive message!");
            return;
        }
        assembler.feed(buffer, static_cast<std::size_t>(received), sink);
    }
}
