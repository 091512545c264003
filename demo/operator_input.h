// How the inventory dialogue reads what the operator typed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// A base-10 integer prefix: an optional sign, then digits up to the first other character
// ("30s" gives 30). No digits, or a value outside the 32-bit signed range, gives 0.
std::int32_t parseOperatorNumber(const std::string& word);

// Exactly eight characters, each '0' or '1'.
bool isAntennaString(const std::string& word);

// The first character is antenna 1 and becomes bit 0. Only for strings isAntennaString
// accepts.
std::int32_t antennaMask(const std::string& antennas);

// Reads single characters, blanks and line ends included, up to and including the first
// 's' or 'S'; what follows stays unread. False when the input ended first.
bool waitForStopKey(std::istream& in);
