// Signals as bytes on a pipe, so that a program's one poll loop sees them beside its sockets
// and a handler does nothing but write a byte: the signal's number. One pipe per process, made
// on the first call.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// Catches `signals`, and each of `unlessIgnored` too unless it was ignored at start (as
// nohup leaves a hang-up). Without SA_RESTART, so that a blocking call returns to the loop.
// False, with `error` set, when the pipe cannot be made.
bool catchSignals(std::initializer_list<int> signals, std::initializer_list<int> unlessIgnored,
                  std::string& error);

// Readable once a signal has come; -1 before catchSignals.
int signalFd();

// The signals that came since the last call, in the order they came.
std::vector<int> takeSignals();
