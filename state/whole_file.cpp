/*
 * Writes a file through a temporary neighbour: `produce` fills a text, the drain writes parts of
 * it early, the rest follows, then come fsync, close, rename and an fsync of the folder, in that
 * order. A path that exists and is no regular file is opened directly and skips everything after
 * the writing.
 */
#include "state/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loop/unique_fd.h"
#include "loop/write_all.h"

bool writeWholeFile(const std::string& path,
                    const std::function<void(std::string&, const WholeFileDrain&)>& produce,
                    std::string& error, mode_t mode) {
    struct stat info {};
    const bool inPlace = ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
    // In the same folder, as rename cannot cross file systems.
    const std::string target = inPlace ? path : path + "." + std::to_string(::getpid()) + ".tmp";
    const auto fail = [&](int failure) {
        if (!inPlace) ::unlink(target.c_str());
        error = "cannot write " + path + ": " + std::strerror(failure);
        return false;
    };
    const int flags = O_WRONLY | O_CLOEXEC | (inPlace ? O_TRUNC : O_CREAT | O_EXCL);
    UniqueFd fd(::open(target.c_str(), flags, mode));
    if (!fd) {
        // No unlink here: with O_EXCL the existing file may be another's.
        const int failure = errno;
        error = "cannot write " + path + ": " + std::strerror(failure);
        return false;
    }
    int failure = 0;
    bool ok = true;
    std::string text;
    produce(text, [&](std::string& part) {
        // After a failure later parts are dropped but still cleared, so the producer can finish
        // without the text growing.
        if (ok) ok = writeAll(fd.get(), part, failure);
        part.clear();
    });
    if (ok) ok = writeAll(fd.get(), text, failure);
    if (!ok) return fail(failure);
    if (inPlace) return true;
    // On the disk before the rename makes it the file, or a crash could leave it empty.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Some file systems report a failed write only at close.
    if (fd.close() != 0) return fail(errno);
    if (::rename(target.c_str(), path.c_str()) != 0) return fail(errno);
    // The rename itself is on the disk only once the folder is.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
        ::fsync(dir.get());
    }
    return true;
}
