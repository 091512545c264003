// Where a reader is, as the command line and the configuration file give it: an address, a
// host name resolved at every connection, or the identity (MAC or serial) it announces itself
// by. Pure: parsing and writing out only; the gateway finds the addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "protocol/reader_commands.h"

enum class ReaderBy {
    Address,  // an IPv4 or IPv6 address, or a host name
    Mac,      // whatever address the reader with this MAC last announced
    Serial,   // whatever address the reader with this serial last announced
};

struct ReaderAddress {
    ReaderAddress() = default;
    // A reader by its address or host name.
    ReaderAddress(std::string readerName, std::string host, std::uint16_t readerPort = kReaderPort)
        : name(std::move(readerName)), address(std::move(host)), port(readerPort) {}

    std::string name;     // as given, or the address written out (see readerLocationText)
    std::string address;  // dotted IPv4, IPv6 without brackets, or a host name (ReaderBy::Address)
    std::uint16_t port = kReaderPort;  // of an address; an announced reader's port is announced
    ReaderBy by = ReaderBy::Address;
    std::string identity;  // the MAC as AA:BB:CC:DD:EE:FF, or the serial
    // The reader's own, over the run's (a configuration file's [[reader]] may set them).
    std::optional<std::uint8_t> antennaMask = std::nullopt;
    std::optional<bool> tid = std::nullopt;
};

// "[NAME=]HOST[:PORT]", HOST a dotted IPv4 address, an IPv6 address in brackets or a host
// name; or "[NAME=]mac:AA:BB:CC:DD:EE:FF" or "[NAME=]serial:TEXT". False with `why` set when
// the text is none of these (`reader` then untouched).
bool parseReaderArgument(const std::string& text, ReaderAddress& reader, std::string& why);

// How the reader was given, written out: "127.0.0.1:9600", "[::1]:9600",
// "reader.local:9600", "mac:AA:BB:CC:DD:EE:FF", "serial:SN123". An unnamed reader is named so,
// except that an identity names it without its prefix.
std::string readerLocationText(const ReaderAddress& reader);

// An address and port as people write them: "127.0.0.1:9600", "[::1]:9600".
std::string hostPortText(const std::string& host, std::uint16_t port);

// The MAC in the one form announcements are compared in (upper case, colons); empty when the
// text is no MAC of six hex pairs apart by colons or hyphens.
std::string normalMac(const std::string& text);

// A reader name made from an announced serial: every character outside letters, digits and
// ._- becomes '_'; empty for an empty serial.
std::string readerNameFromSerial(const std::string& serial);
