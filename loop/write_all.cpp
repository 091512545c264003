/*
 * Writes in a loop, since one write() may take only part of the text; what remains is kept in the
 * view itself.
 */
#include "loop/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const auto wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{fd, POLLOUT, 0};
            // Waits without a time limit. A hang-up ends the wait too, and the next write() then
            // reports the error.
            if (::poll(&out, 1, -1) < 0 && errno != EINTR) {
                error = errno;
                return false;
            }
            continue;
        }
        error = wrote < 0 ? errno : EIO;
        return false;
    }
    return true;
}
