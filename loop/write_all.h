// Writing all of a text to a descriptor however often a signal interrupts it (the programs
// catch their signals without SA_RESTART, so that a blocking call returns to the loop).
#pragma once

#include <string_view>

// Every byte of `bytes`, retrying EINTR and waiting (poll) when a non-blocking descriptor
// takes no more; false with `error` set to the failing call's errno (EIO for a write that
// took nothing) when the descriptor will take no more at all.
bool writeAll(int fd, std::string_view bytes, int& error);
