// The reader's TCP port and the fixed commands, as hex strings.
#pragma once

constexpr int kReaderPort = 9600;

// The one command sent without 0x7E framing; it must be the first after connecting.
constexpr const char* kOpeningCommand = "C0,00,00,00,00,01";
constexpr const char* kDeviceInfoRequest = "7E,72,64,0D,0A";
constexpr const char* kStopInventoryCommand = "7E,61,73,0D,0A";
