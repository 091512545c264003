/*
 * Moves the calling process into namespaces of its own with unshare, then sets them up through
 * ioctl calls and bind mounts. The functions that return text give the failed call and its errno,
 * or an empty string on success. Nothing is rolled back: after a failure the process stays in the
 * namespaces it has already entered.
 */
#include "tests/harness/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Flushed before the state is tested, because the kernel accepts or refuses a /proc map at the
    // write itself.
    return static_cast<bool>(file.flush());
}

// Without root, a user namespace of our own grants the right to make a network one.
bool enterUserNamespace() {
    // Read before unshare: in the new namespace the ids are unmapped until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    // The kernel refuses gid_map from an unprivileged process until setgroups is denied, so this
    // comes first.
    writeFile("/proc/self/setgroups", "deny");
    // The fields are id inside, id outside, count: for uid 1000, "0 1000 1" makes that user root
    // inside.
    return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

rtentry multicastRoute() {
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000u);  // 224.0.0.0
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xF0000000u);  // /4
    route.rt_flags = RTF_UP;
    // Static because rt_dev only points to the name, and the route is returned by value.
    static char device[] = "lo";
    route.rt_dev = device;
    return route;
}

}  // namespace

std::string enterPrivateNetwork(bool withMulticastRoute) {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Only a lack of permission leads to the user namespace; any other error is reported
        // directly.
        if (errno != EPERM || !enterUserNamespace() || ::unshare(CLONE_NEWNET) != 0) {
            return lastError("unshare(CLONE_NEWNET)");
        }
    }
    // Just a handle for the ioctls. It must be opened after unshare, since a socket belongs to the
    // namespace it was made in.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return lastError("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = lastError("SIOCGIFFLAGS");
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = lastError("SIOCSIFFLAGS");
    }
    // The interface has to be up first: the kernel refuses a route over a device that is down.
    if (failure.empty() && withMulticastRoute) {
        rtentry route = multicastRoute();
        if (::ioctl(fd, SIOCADDRT, &route) != 0) failure = lastError("SIOCADDRT");
    }
    ::close(fd);
    return failure;
}

bool removeMulticastRoute() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    rtentry route = multicastRoute();
    const bool removed = ::ioctl(fd, SIOCDELRT, &route) == 0;
    ::close(fd);
    return removed;
}

std::string usePrivateHostsFile(const std::string& hostsFile) {
    // Needs root or the rights of the user namespace, hence the call after enterPrivateNetwork.
    if (::unshare(CLONE_NEWNS) != 0) return lastError("unshare(CLONE_NEWNS)");
    // What is mounted here must not show in the namespace it came from.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return lastError("mount --make-rprivate /");
    }
    // The mount holds the file itself, not its name: rewriting it in place shows, replacing it by
    // a rename does not.
    if (::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return lastError("mount --bind over /etc/hosts");
    }
    // The hosts file alone: a name it lacks is unknown at once, and no query goes anywhere.
    const std::string nsswitch = hostsFile + ".nsswitch";
    if (!writeFile(nsswitch.c_str(), "hosts: files\n")) return "cannot write " + nsswitch;
    if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        return lastError("mount --bind over /etc/nsswitch.conf");
    }
    return {};
}
