#include <csignal>

#include "demo/console.h"

int main() {
    // A reader or a pipe that goes away must give an error, never end the console.
    std::signal(SIGPIPE, SIG_IGN);
    return runConsole();
}
