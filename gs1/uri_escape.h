// The characters of the alphanumeric EPC fields: GS1's AI 82 set, and how they are written in
// an EPC URI, where seven of them are escaped as %22 %25 %26 %2F %3C %3E %3F and the other
// 75 stand for themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gs1 {

// In the AI 82 set: A-Z a-z 0-9 and ! " % & ' ( ) * + , - . / : ; < = > ? _
bool isAi82(char c);

// An AI 82 character that a URI must carry as a %-escape.
bool needsEscape(char c);

// Longest text of one character in a URI.
constexpr std::size_t kEscapeSize = 3;

// Writes `text` (all AI 82 characters) to `out` as a URI carries it; returns the end.
// `out` has room for kEscapeSize characters for each one of `text`.
char* writeEscaped(std::string_view text, char* out);

// Reads a URI component back into its characters, appended to `text`. False, with a short
// reason in `error`, for a %-sequence other than the seven escapes or a character that a
// URI may not carry as it is.
bool unescape(std::string_view component, std::string& text, std::string& error);

}  // namespace gs1
