#include "message_handler.h"

#include <iostream>

#include "hex_codec.h"

// Stand-in until tag reports are decoded: every message is shown in hex.
void printMessage(const std::string& message) {
    std::string line = "Received from reader: ";
    for (unsigned char byte : message) line += ByteToHexString(byte) + ' ';
    std::cout << line << std::endl;
}
