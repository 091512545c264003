#include "sim/command_parser.h"

#include <algorithm>
#include <string_view>

#include "protocol/hex_codec.h"
#include "protocol/reader_commands.h"

namespace {

// The console's own command table, so both sides always agree on the bytes.
std::string bytesOf(const char* hex) {
    const auto group = HexstringToByteGroup(hex);
    return group ? std::string(group->begin(), group->end()) : std::string();
}

const std::string kOpeningBytes = bytesOf(kOpeningCommand);
const std::string kDeviceInfoBytes = bytesOf(kDeviceInfoRequest);
const std::string kStopBytes = bytesOf(kStopInventoryCommand);
const std::string_view kOpening(kOpeningBytes);
const std::string_view kDeviceInfo(kDeviceInfoBytes);
const std::string_view kStop(kStopBytes);
const std::string_view kStartPrefix("\x7E\x61\x66", 3);
const std::string_view kCrLf("\r\n", 2);

constexpr char kFrameStart = 0x7E;

bool isPrefixOf(std::string_view head, std::string_view whole) {
    return head.size() <= whole.size() && whole.substr(0, head.size()) == head;
}

std::uint8_t byteAt(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

const char* commandName(CommandKind kind) {
    switch (kind) {
        case CommandKind::Opening:
            return "opening command";
        case CommandKind::DeviceInfoRequest:
            return "device information request";
        case CommandKind::StopInventory:
            return "stop-inventory command";
        case CommandKind::StartInventory:
            return "start-inventory command";
        case CommandKind::Unknown:
            break;
    }
    return "unknown bytes";
}

void CommandParser::feed(const char* data, std::size_t size, std::vector<ReaderCommand>& out) {
    buffer_.append(data, size);
    while (!buffer_.empty() && takeOne(out)) {
    }
}

void CommandParser::emit(CommandKind kind, std::size_t size, std::vector<ReaderCommand>& out) {
    ReaderCommand command;
    command.kind = kind;
    command.bytes = buffer_.substr(0, size);
    if (kind == CommandKind::StartInventory) {
        const std::string& b = command.bytes;
        auto& p = command.inventory;
        p.tidByte = byteAt(b, 3);
        p.option = byteAt(b, 4);
        p.antennaMask = byteAt(b, 5);
        p.runTimeSeconds = static_cast<std::uint16_t>(byteAt(b, 6) << 8 | byteAt(b, 7));
        p.countLimit = static_cast<std::uint16_t>(byteAt(b, 8) << 8 | byteAt(b, 9));
    }
    buffer_.erase(0, size);
    out.push_back(std::move(command));
}

bool CommandParser::takeOne(std::vector<ReaderCommand>& out) {
    const std::string_view head(buffer_);

    if (head[0] != kFrameStart) {
        if (isPrefixOf(head, kOpening)) return false;
        if (isPrefixOf(kOpening, head)) {
            emit(CommandKind::Opening, kOpening.size(), out);
            return true;
        }
        // Bytes outside any frame: everything up to the next possible command start, so
        // that a run of them is reported once however it was cut.
        std::size_t end = 1;
        while (end < head.size() && head[end] != kFrameStart && head[end] != kOpening[0]) ++end;
        if (end == head.size() && head.size() < kMaxFrame) return false;
        emit(CommandKind::Unknown, end, out);
        return true;
    }

    // The start-inventory parameters are binary and may hold 0D 0A themselves, so that
    // command is recognised by its length, not by the first CR LF.
    if (isPrefixOf(head, kStartPrefix) && head.size() < kStartPrefix.size()) return false;
    // A shorter frame with the same letters cannot be told from the start of one whose
    // parameters hold 0D 0A, so it waits for twelve bytes too.
    if (isPrefixOf(kStartPrefix, head)) {
        if (head.size() < kStartInventorySize) return false;
        if (head.substr(kStartInventorySize - 2, 2) == kCrLf) {
            emit(CommandKind::StartInventory, kStartInventorySize, out);
            return true;
        }
    }

    const auto crlf = head.find(kCrLf, 1);
    if (crlf == std::string_view::npos) {
        if (head.size() < kMaxFrame) return false;
        emit(CommandKind::Unknown, head.size(), out);
        return true;
    }
    const std::size_t size = crlf + kCrLf.size();
    const std::string_view frame = head.substr(0, size);
    CommandKind kind = CommandKind::Unknown;
    if (frame == kDeviceInfo) {
        kind = CommandKind::DeviceInfoRequest;
    } else if (frame == kStop) {
        kind = CommandKind::StopInventory;
    }
    emit(kind, size, out);
    return true;
}
