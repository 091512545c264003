// Texts of the console that many scenarios expect, written out once.
#pragma once

#include <string>

namespace transcript {

inline const std::string kStars = "\t\t******************************************";

inline std::string question() { return "Search for online devices？（y/n） "; }

inline std::string addressPrompt() {
    return "\n\n\n\n" + kStars + "\n\t\tPlease input the IP address:";
}

// What follows a successful connection before the first menu.
inline std::string opening() { return "Connection succeeded\nC0,00,00,00,00,01\n7E,72,64,0D,0A\n"; }

inline std::string menu() {
    return kStars +
           "\n\t\t1） \t\tInventory\n\t\t2） \t\tStop Inventory\n\t\t3） \t\tCommand\n"
           "\t\t9） \t\tDisconnect\n" +
           kStars + "\n\t\tPlease enter the instruction code: ";
}

inline std::string clear() { return "[clear]\n"; }

inline std::string codeThreePrompt() {
    return "Enter hexadecimal operation instructions, with characters separated by 【,】.";
}

// Start-up without discovery up to the first menu.
inline std::string untilFirstMenu() { return question() + addressPrompt() + opening() + menu(); }

}  // namespace transcript
