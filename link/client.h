// The one TCP connection to a reader, with the thread that receives from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

class Client {
  public:
    using MessageHandler = std::function<void(const std::string&)>;

    // Does no network work. The streams default to the console's; tests pass their own.
    Client(const std::string& ip, int port);
    Client(const std::string& ip, int port, std::ostream& out, std::ostream& err);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects and starts the receive thread; false, after one line on the error
    // stream, when that is not possible.
    bool start(MessageHandler handler);

    // Echoes the hex string, converts it and sends its bytes in one call.
    bool sendMessage(const std::string& hex);

    void stop();

    // Waits for a receive thread that has already ended by itself; leaves a running link,
    // and the socket, alone (another thread may still be sending on it).
    void joinEndedReceiver();

  private:
    void recvLoop();
    void reapFinishedLoop();
    void closeSocket();

    std::string serverIp;
    std::int32_t serverPort;
    int sockfd = -1;
    std::thread recvThread;
    MessageHandler messageCallback;
    std::mutex callbackMutex;
    std::atomic<bool> running{false};

    std::ostream& out_;
    std::ostream& err_;
};
