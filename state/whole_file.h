// A file written whole or not at all (--tags, --products, the state files): into a temporary
// file beside it, on the disk before it is renamed over the old one, and the rename on the disk
// too, so that a full disk, a signal or a crash at the wrong moment leaves the last good file
// in place rather than half of a new one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Hands `text` on to the file (and may empty it); called whenever the writer has a good part.
using WholeFileDrain = std::function<void(std::string& text)>;

// `produce` appends the file's text to its first argument, calling the drain whenever it holds
// a good part (a megabyte, say), so that the whole never has to sit in memory as one text.
// A path that is no regular file (a FIFO, /dev/stdout) is written in place. False with `error`
// ("cannot write PATH: why", the failing call's own reason) when it could not be written; the
// temporary file is then gone.
// `mode` is that of a new file (before the umask).
bool writeWholeFile(const std::string& path,
                    const std::function<void(std::string&, const WholeFileDrain&)>& produce,
                    std::string& error, mode_t mode = 0666);
