// The operator's console: start-up dialogue, connection and main menu.
#pragma once

#include <memory>
#include <string>

#include "link/client.h"

// Runs the whole session on standard input and output; returns the exit status.
int runConsole();

// Hands a command to the link; the result is not used.
void SendCommend(std::string command, std::shared_ptr<Client> client);

// Reads one whitespace-separated word; false at end of input, `word` then unchanged.
bool readWord(std::string& word);

// Runs the shell's "clear"; its result does not matter.
void clearScreen();

void pauseSeconds(int seconds);
