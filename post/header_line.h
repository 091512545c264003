// Request headers as people write them ("Name: value"), for --post-header and the lines of
// --post-header-file. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct HeaderLine {
    std::string name;
    std::string value;
};

// False with `why` set (naming neither the name's nor the value's text, which may be a
// secret) when `text` is no header: a token name, a colon, a value without control characters.
bool parseHeaderLine(std::string_view text, HeaderLine& header, std::string& why);

// Headers that rfid-log sets itself or that the transfer owns; none may be given.
bool isReservedHeader(std::string_view name);

// Headers that carry credentials: only from the header file, never from the command line.
bool isSecretHeader(std::string_view name);

// Every header line of a header file's text in `headers` (one a line; blank lines and lines
// starting with # are skipped). False with `why` naming the line number only.
bool parseHeaderFile(std::string_view text, std::vector<HeaderLine>& headers, std::string& why);
