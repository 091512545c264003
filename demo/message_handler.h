#pragma once

#include <string>

// The handler the console gives the link: prints one reader message on standard output.
void printMessage(const std::string& message);
