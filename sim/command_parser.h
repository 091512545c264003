// Turns the byte stream a console sends into reader commands. TCP may cut a command
// anywhere, so an unfinished one is kept until the rest arrives. Pure: no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class CommandKind {
    Opening,            // C0 00 00 00 00 01, the one command without framing
    DeviceInfoRequest,  // 7E 72 64 0D 0A
    StopInventory,      // 7E 61 73 0D 0A
    StartInventory,     // 7E 61 66, eight parameter bytes' worth of fields, 0D 0A
    Unknown,            // any other frame, or bytes that belong to no command
};

struct StartInventoryParams {
    std::uint8_t tidByte = 0;  // 0xB0 asks for the TID
    std::uint8_t option = 0;
    std::uint8_t antennaMask = 0;
    std::uint16_t runTimeSeconds = 0;  // 0: no limit
    std::uint16_t countLimit = 0;      // 0: no limit

    bool withTid() const { return tidByte == 0xB0; }
};

struct ReaderCommand {
    CommandKind kind = CommandKind::Unknown;
    std::string bytes;               // exactly what was received for it
    StartInventoryParams inventory;  // StartInventory only
};

const char* commandName(CommandKind kind);

class CommandParser {
  public:
    // Bytes that have not become a command within this many are given up as unknown.
    static constexpr std::size_t kMaxFrame = 1024;
    static constexpr std::size_t kStartInventorySize = 12;

    // Appends the commands completed by these bytes to `out`, in stream order.
    void feed(const char* data, std::size_t size, std::vector<ReaderCommand>& out);

    std::size_t pendingSize() const { return buffer_.size(); }

  private:
    // Takes one command off the front of buffer_; false when more bytes are needed.
    bool takeOne(std::vector<ReaderCommand>& out);
    void emit(CommandKind kind, std::size_t size, std::vector<ReaderCommand>& out);

    std::string buffer_;
};
