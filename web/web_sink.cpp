/*
 * Runs an HTTP server inside the program's own loop, without a thread: the library does its work
 * when run() is called, and calls back into WebCallbacks from there. A plain request goes from
 * WebCallbacks::request through answer() to queue(), which hands over a finished body. A stream
 * instead gets a StreamClient whose queue offer() fills and streamRead() empties; with nothing
 * queued its connection is suspended, and `wake_` asks the next run() to resume it. Reads, events
 * and reader changes arrive through the on... methods, while advance() does the timed work. The
 * lists of connections and streams are shared by all of this without locks, so everything must
 * stay on one thread.
 */
#include "web/web_sink.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "generated/rfid_version.h"
#include "records/read_filter.h"
#include "records/record_format.h"
#include "web/api_json.h"
#include "web/assets.h"
#include "web/metrics_text.h"
#include "web/microhttpd_library.h"

namespace {

// Set by WebSink::open before the server starts.
const MicrohttpdLibrary* library = nullptr;
const MicrohttpdLibrary& mhd() { return *library; }

constexpr const char* kJson = "application/json";
constexpr const char* kEventStream = "text/event-stream; charset=utf-8";
// A stream's chunks: large enough that a fast client takes many events per write.
constexpr std::size_t kStreamBlock = 32 * 1024;
// What the library may use per connection for the request head and its buffers.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// A connection that takes no byte of its answer this long is closed by the library.
constexpr unsigned kStalledSeconds = 30;

// An empty file is no failure here: it gives an empty line and true, and start() refuses that. The
// file is opened as binary, so the carriage return of a CRLF file is taken off by hand.
bool readFirstLine(const std::string& path, std::string& line, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Gives the file byte for byte, line ends included, as the library takes the certificate and the
// key from memory and not by path.
bool readWhole(const std::string& path, std::string& text, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream whole;
    whole << file.rdbuf();
    text = whole.str();
    return true;
}

// The socket the library is handed, so that a refused address says why in our own words.
bool listenOn(const std::string& address, std::uint16_t port, UniqueFd& fd, std::uint16_t& bound,
              bool& v6, std::string& error) {
    // Large enough for either family and zeroed, so that fields not set below (the IPv6 scope and
    // flow) are 0. `size` must be that of the structure actually filled in, as bind() gets it.
    sockaddr_storage storage{};
    socklen_t size = 0;
    in_addr v4Address{};
    in6_addr v6Address{};
    // Only numeric addresses pass: nothing is looked up, so 'localhost' ends in the error below.
    // Each family is parsed into its own variable first, and `storage` is touched only once the
    // parse succeeded.
    if (::inet_pton(AF_INET, address.c_str(), &v4Address) == 1) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr = v4Address;
        size = sizeof *in;
        v6 = false;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6Address) == 1) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
        in->sin6_family = AF_INET6;
        in->sin6_port = htons(port);
        in->sin6_addr = v6Address;
        size = sizeof *in;
        v6 = true;
    } else {
        error = "--http: '" + address + "' is no IP address";
        return false;
    }
    // For messages only: port 8080 on ::1 reads [::1]:8080, so that the port's colon stands apart
    // from the address's own.
    const std::string where = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
    // Non-blocking, because an accept that waits would hold up the whole loop; close-on-exec, so
    // that a program started from this one does not inherit the port.
    fd.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    // Lets a restarted run bind its port again while connections of the previous one are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 socket to IPv6 whatever the system's default is: listening on :: does not take
    // the IPv4 port as well.
    if (v6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    // Port 0 lets the kernel choose a free one, so the port really bound is read back from the
    // socket.
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localSize);
    bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return true;
}

// Called by the library for each pair, with `total` as the running sum. The 4 stands for the
// colon, the space and the CRLF of a header line: Host with the value a:80 counts 4 + 4 + 4 = 12.
// A value may be null, for a query argument without an equals sign. MHD_YES asks for the next
// pair.
MHD_Result addHeaderSize(void* total, MHD_ValueKind, const char* key, const char* value) {
    *static_cast<std::size_t*>(total) +=
        std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + 4;
    return MHD_YES;
}

// The request line and the header lines, as near as the library lets them be counted.
std::size_t headSize(MHD_Connection* connection, const char* url, const char* method,
                     const char* version) {
    // The 4 is two spaces and the CRLF: GET, / and HTTP/1.1 give 3 + 1 + 8 + 4 = 16 bytes, the
    // true length of that line.
    std::size_t total = std::strlen(url) + std::strlen(method) + std::strlen(version) + 4;
    mhd().get_connection_values(connection, MHD_HEADER_KIND, addHeaderSize, &total);
    // The library hands over `url` with its query cut off, so the arguments are added here;
    // otherwise a long query would not count towards the limit.
    mhd().get_connection_values(connection, MHD_GET_ARGUMENT_KIND, addHeaderSize, &total);
    return total;
}

// Null when the query has no such key, which callers take as the filter not being given.
const char* queryValue(MHD_Connection* connection, const char* key) {
    return mhd().lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
}

// The descriptor stays the library's own: it may be polled or shut down here, but not closed. -1
// when the library has none to give.
int connectionFd(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

// Ends a connection from outside the library, which has no call for it: its socket is shut
// down, and the library closes it when it next looks.
void shutDown(MHD_Connection* connection) {
    // shutdown() and not close(): the library still holds this number, and a closed one could be
    // given to another file while it does.
    const int fd = connectionFd(connection);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Paths must match exactly, with the query already cut off. The fixed paths are tried before the
// assets, so an asset of the same name could not hide one of them.
WebRoute webRoute(std::string_view path) {
    if (path == "/healthz") return WebRoute::Healthz;
    if (path == "/metrics") return WebRoute::Metrics;
    if (path == "/api/v1/readers") return WebRoute::Readers;
    if (path == "/api/v1/tags") return WebRoute::Tags;
    if (path == "/api/v1/events") return WebRoute::Events;
    if (path == "/api/v1/stream") return WebRoute::Stream;
    if (path == "/api/v1/run") return WebRoute::Run;
    WebAsset asset;
    if (findAsset(path, asset)) return WebRoute::Asset;
    return WebRoute::NotFound;
}

// Takes the header's whole value, null when there was none. The scheme's case does not matter and
// spaces around the token are dropped, so 'BEARER  abc ' matches the token abc; the token itself
// must agree in every byte. An empty token matches nothing.
bool bearerMatches(const char* authorization, std::string_view token) {
    if (authorization == nullptr || token.empty()) return false;
    std::string_view given(authorization);
    constexpr std::string_view kScheme = "bearer ";
    if (given.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = given[i];
        // Folds ASCII capitals only, independent of the locale. `kScheme` must therefore stay in
        // lower case; its last character is the space that ends the scheme.
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) {
            return false;
        }
    }
    given.remove_prefix(kScheme.size());
    while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
    while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
    // Every byte of the token is looked at whatever the given one holds.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    // The loop runs over the token's length, not the given one's. With abc given for abcd,
    // `differ` starts at 1 and the missing byte is compared as a zero; since bits are only ever
    // added to `differ`, the early 1 cannot be lost.
    for (std::size_t i = 0; i < token.size(); ++i) {
        const char c = i < given.size() ? given[i] : '\0';
        differ |= static_cast<unsigned char>(c ^ token[i]);
    }
    return differ == 0;
}

// One per open connection, made when the library reports it and deleted when it reports the close.
// The library carries the pointer as the socket's context, and `connections_` lists it too, so
// both must let go of it together.
struct WebSink::Connection {
    MHD_Connection* connection = nullptr;
    LoopClock::time_point idleSince;  // opened, or its last request ended
    // Set when a request is about to be answered, not when its first byte arrives: a head still on
    // its way counts as idle, which is how closeStalled() finds it. A stream stays in its request
    // for as long as it lasts.
    bool inRequest = false;
    // Decided once, when the connection opens, and kept even if places become free later.
    bool over = false;  // beyond --http-max-clients: answered 503 and closed
};

// Belongs to the library's response once that is made, and is deleted in streamFree() and nowhere
// else after that; `streams_` holds plain pointers to it. A client that is dropped or ended stays
// in that list until the library lets the response go.
struct WebSink::StreamClient {
    WebSink* sink = nullptr;
    MHD_Connection* connection = nullptr;
    StreamFilter filter;
    StreamQueue queue;
    // True from the suspend in streamRead() until the resume in run() or the destructor. Only a
    // connection marked so is resumed.
    bool suspended = false;
    // Set when the client is given up: what was queued is thrown away and streamRead() reports an
    // error, unlike `ended`, where the queue is sent first.
    bool dropped = false;
    bool ended = false;  // the run is over: the stream ends once it is sent

    // `readStreams_` is raised and lowered by this answer, so the filter must not change between
    // openStream() and streamFree(), or the count would drift.
    bool takesReads() const { return !filter.eventsOnly && !filter.tagRows; }
};

// What answer() decides about a response before queue() builds it. `persistent` wins over `body`
// when it is not empty, and must point at memory that outlasts the response; `body` is copied.
struct WebSink::Reply {
    unsigned status = 200;
    std::string body;
    const char* contentType = kJson;
    std::string_view persistent;  // a compiled-in file, sent without a copy
    bool cache = false;
    bool close = false;
    bool allow = false;
    bool challenge = false;
};

// The library takes plain C function pointers, so these are static and get their object as a void
// pointer: the WebSink for connection() and request(), the StreamClient for the two stream
// functions.
struct WebCallbacks {
    static void connection(void* self, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode code) {
        auto& sink = *static_cast<WebSink*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* made = new WebSink::Connection;
            made->connection = connection;
            made->idleSince = LoopClock::now();
            // Counted before the new connection is listed, so it counts the others. With
            // `maxClients` at 64, the one that finds 64 others is over. Those already over are
            // left out, so waiting for their 503 they take no place from anyone.
            std::size_t clients = 0;
            for (const auto* other : sink.connections_) clients += other->over ? 0 : 1;
            made->over = clients >= sink.options_.maxClients;
            sink.connections_.push_back(made);
            *context = made;
            return;
        }
        auto* gone = static_cast<WebSink::Connection*>(*context);
        if (gone == nullptr) return;
        // Out of the list before it is deleted, as closeStalled() and the client counts walk this
        // list and read each entry.
        sink.connections_.erase(
            std::remove(sink.connections_.begin(), sink.connections_.end(), gone),
            sink.connections_.end());
        delete gone;
        *context = nullptr;
    }

    // The idle time starts anew when a request ends, so a kept-open connection gets the full time
    // for its next head. The context passed here belongs to the request, so the connection's
    // record is fetched through the socket context.
    static void completed(void*, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
        const MHD_ConnectionInfo* info =
            mhd().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) return;
        auto* known = static_cast<WebSink::Connection*>(info->socket_context);
        known->inRequest = false;
        known->idleSince = LoopClock::now();
    }

    // For each request `*request` starts as null and then moves on: a GET goes from null to
    // &headSeen to &answered, another method straight to &answered. The two static characters
    // serve by their addresses only, and their values are not used.
    static MHD_Result request(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char*,
                              std::size_t* uploadSize, void** request) {
        // The library calls once with the head, then again once the request is in whole: a
        // GET answered on the second call keeps its connection open for the next request.
        // Anything else is answered at once (and its connection closed), so that no body is
        // ever waited for.
        static char headSeen, answered;
        // The response is queued already. Setting the size to 0 tells the library that whatever
        // body arrived has been used up, so it can be discarded.
        if (*request == &answered) {
            *uploadSize = 0;
            return MHD_YES;
        }
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                         std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        // Returning MHD_YES without queueing a response asks the library to carry on and call
        // again.
        if (*request == nullptr && get) {
            *request = &headSeen;
            return MHD_YES;
        }
        *request = &answered;
        const MHD_ConnectionInfo* info =
            mhd().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info != nullptr && info->socket_context != nullptr) {
            auto* known = static_cast<WebSink::Connection*>(info->socket_context);
            known->inRequest = true;
            // Comes before any look at the path or the token, so a connection over the limit costs
            // one small answer, whatever it asked for.
            if (known->over) {
                WebSink::Reply reply;
                reply.status = MHD_HTTP_SERVICE_UNAVAILABLE;
                appendErrorJson(
                    "too many connections (at most " +
                        std::to_string(static_cast<WebSink*>(self)->options_.maxClients) + ")",
                    reply.body);
                reply.close = true;
                return static_cast<MHD_Result>(
                    static_cast<WebSink*>(self)->queue(connection, reply));
            }
        }
        auto& sink = *static_cast<WebSink*>(self);
        // The library's memory per connection sets an outer bound on the head; this smaller check
        // gives the client a 431 with a reason in JSON.
        if (headSize(connection, url, method, version) > WebSink::kHeadLimit) {
            WebSink::Reply reply;
            reply.status = MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE;
            appendErrorJson(
                "the request head is over " + std::to_string(WebSink::kHeadLimit) + " bytes",
                reply.body);
            reply.close = true;
            return static_cast<MHD_Result>(sink.queue(connection, reply));
        }
        return static_cast<MHD_Result>(sink.answer(connection, url, method));
    }

    // Called when the library has room for up to `max` more bytes. The order of the checks
    // matters: a dropped client stops at once, while for an ended one the queue is emptied before
    // the end is reported, so the last events still go out.
    static ssize_t streamRead(void* cls, std::uint64_t, char* buffer, std::size_t max) {
        auto& client = *static_cast<WebSink::StreamClient*>(cls);
        if (client.dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
        const std::size_t taken = client.queue.take(buffer, max);
        if (taken > 0) return static_cast<ssize_t>(taken);
        if (client.ended) return MHD_CONTENT_READER_END_OF_STREAM;
        // Nothing to send: out of the library's loop until something comes.
        mhd().suspend_connection(client.connection);
        // Must be set along with the suspend, as offer(), drop() and run() go by it. Returning 0
        // then means no bytes for now; the library asks again after the resume.
        client.suspended = true;
        return 0;
    }

    // Called when the last reference to the response goes: after the stream finished or broke off,
    // when the server stops, or within openStream() if queueing failed. It undoes what
    // openStream() registered, and no pointer to the client may be used after it.
    static void streamFree(void* cls) {
        auto* client = static_cast<WebSink::StreamClient*>(cls);
        WebSink& sink = *client->sink;
        if (client->takesReads()) --sink.readStreams_;
        sink.streams_.erase(std::remove(sink.streams_.begin(), sink.streams_.end(), client),
                            sink.streams_.end());
        delete client;
    }
};

WebSink::WebSink(const WebOptions& options, const Gateway& gateway, const TagTable& tags)
    : options_(options), gateway_(gateway), tags_(tags) {}

// Starting is kept out of the constructor so that a failure can come back as null with `error`
// filled in. The library is opened first, since start() already calls it; a second sink reuses the
// one loaded.
std::unique_ptr<WebSink> WebSink::open(const WebOptions& options, const Gateway& gateway,
                                       const TagTable& tags, std::string& error) {
    if (library == nullptr && (library = microhttpdLibrary(error)) == nullptr) return nullptr;
    std::unique_ptr<WebSink> sink(new WebSink(options, gateway, tags));
    if (!sink->start(error)) return nullptr;
    return sink;
}

// The files are read and checked before the socket is opened, so a wrong path or an empty token is
// reported without the port ever having listened.
bool WebSink::start(std::string& error) {
    if (!options_.tokenFile.empty()) {
        if (!readFirstLine(options_.tokenFile, token_, error)) return false;
        // An empty `token_` means in answer() that no token is asked for, so an empty first line
        // must stop the start instead of silently giving that.
        if (token_.empty()) {
            error = "--http-token-file: the first line of " + options_.tokenFile + " is empty";
            return false;
        }
    }
    const bool tls = !options_.certFile.empty();
    if (tls) {
        if (mhd().is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            error = "--http-cert: this libmicrohttpd was built without TLS";
            return false;
        }
        if (!readWhole(options_.certFile, cert_, error) ||
            !readWhole(options_.keyFile, key_, error)) {
            return false;
        }
    }
    bool v6 = false;
    if (!listenOn(options_.address, options_.port, listener_, port_, v6, error)) return false;

    // No flag asks for a thread of the library's own, so it works only while run() calls it.
    // Without the suspend flag the streams could not be parked when they have nothing to send.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (tls) flags |= MHD_USE_TLS;
    if (v6) flags |= MHD_USE_IPv6;
    // The library's own limit lies `kOverflowConnections` above `maxClients`: those extra
    // connections are accepted so that they can be told 503, where at the limit itself they would
    // get no answer. `this` goes along as the first argument of both notifications.
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_LISTEN_SOCKET, listener_.get(), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT,
         static_cast<intptr_t>(options_.maxClients + kOverflowConnections), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kStalledSeconds, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&WebCallbacks::connection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&WebCallbacks::completed), this},
    };
    if (tls) {
        // The library gets plain pointers to zero-terminated text; `key_` and `cert_` are members
        // so that the text does not vanish when start() returns.
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert_.data()});
    }
    // The array has no length, so it needs its own end mark, besides the one that ends the
    // argument list of the call below.
    items.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = mhd().start_daemon(flags, 0, nullptr, nullptr, &WebCallbacks::request, this,
                                 MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    // `listener_` has not been released at this point, so after a failed start the socket is still
    // ours and is closed with it.
    if (daemon_ == nullptr) {
        error = tls ? "--http: the server could not start (is --http-cert with --http-key a "
                      "certificate and its key?)"
                    : "--http: the server could not start";
        return false;
    }
    // The daemon owns the listening socket now and closes it when it stops.
    listener_.release();
    // This one descriptor becomes readable when any connection or the listening socket needs
    // attention, so the loop polls it alone. With -1 nothing is polled, and the library is driven
    // by advance() only.
    const MHD_DaemonInfo* info = mhd().get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    epollFd_ = info != nullptr ? info->epoll_fd : -1;
    const auto now = LoopClock::now();
    nextStatus_ = now + kStatusInterval;
    nextRows_ = now + kRowsInterval;
    nextKeepAlive_ = now + kKeepAliveInterval;
    nextSweep_ = now + kSweepInterval;
    return true;
}

WebSink::~WebSink() {
    if (daemon_ == nullptr) return;
    // The library must not be stopped with suspended connections.
    for (StreamClient* client : streams_) {
        // Marked before the resume, so that the library's next streamRead() ends the stream
        // instead of suspending it again.
        client->dropped = true;
        if (client->suspended) {
            client->suspended = false;
            mhd().resume_connection(client->connection);
        }
    }
    // Stopping closes the connections and calls back into connection() and streamFree(), which
    // still use this object's lists. It therefore has to happen here, before the members are
    // destroyed.
    mhd().stop_daemon(daemon_);
    // Takes what the close notifications left over; a connection already reported closed has been
    // removed from the list, so none is deleted twice.
    for (Connection* connection : connections_) delete connection;
}

// Builds the response and gives it to the library; MHD_NO makes the library close the connection.
// HEAD needs no case of its own, as the library leaves out the body and keeps the headers.
int WebSink::queue(MHD_Connection* connection, const Reply& reply) {
    // The body is copied because `reply` is a local of the caller and is gone before the library
    // sends. A compiled-in file lives as long as the program, so it is sent from where it lies.
    MHD_Response* response =
        !reply.persistent.empty()
            ? mhd().create_response_from_buffer(reply.persistent.size(),
                                                const_cast<char*>(reply.persistent.data()),
                                                MHD_RESPMEM_PERSISTENT)
            : mhd().create_response_from_buffer(
                  reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType);
    mhd().add_response_header(response, "X-Content-Type-Options", "nosniff");
    mhd().add_response_header(response, "Content-Security-Policy", "default-src 'self'");
    mhd().add_response_header(response, "Referrer-Policy", "no-referrer");
    // no-cache lets a browser keep the dashboard's files but makes it ask before using them again;
    // no-store keeps figures from being stored at all.
    mhd().add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                              reply.cache ? "no-cache" : "no-store");
    if (reply.allow) mhd().add_response_header(response, MHD_HTTP_HEADER_ALLOW, kWebAllowedMethods);
    if (reply.challenge) {
        mhd().add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                  "Bearer realm=\"rfid-log\"");
    }
    if (reply.close) mhd().add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = mhd().queue_response(connection, reply.status, response);
    // Gives up our own reference only. A queued response is held by the connection until it is
    // sent; one that was refused is freed here.
    mhd().destroy_response(response);
    return queued;
}

// The order of the checks decides the status: an unknown path is 404 for any method and without a
// token, a wrong method on a known path 405, and a missing token 401 only after both. The health
// and metrics paths come after the token check, so a monitor needs the token too when one is set.
int WebSink::answer(MHD_Connection* connection, const char* url, const char* method) {
    const std::string_view path(url);
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const WebRoute route = webRoute(path);
    Reply reply;
    if (route == WebRoute::NotFound) {
        reply.status = MHD_HTTP_NOT_FOUND;
        appendErrorJson("no such path: " + std::string(path), reply.body);
        return queue(connection, reply);
    }
    if (!get && !head) {
        reply.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        reply.allow = true;
        appendErrorJson(std::string(method) + " is not allowed here; only GET and HEAD",
                        reply.body);
        return queue(connection, reply);
    }
    // The dashboard's own files hold no figures: the page loads, and asks for the token.
    if (route == WebRoute::Asset) {
        // Looked up again because webRoute() keeps only the route; that route means the path was
        // found, so the result is not checked.
        WebAsset asset;
        findAsset(path, asset);
        reply.persistent = asset.body;
        reply.contentType = asset.contentType;
        reply.cache = true;
        return queue(connection, reply);
    }
    if (!token_.empty() &&
        !bearerMatches(mhd().lookup_connection_value(connection, MHD_HEADER_KIND,
                                                     MHD_HTTP_HEADER_AUTHORIZATION),
                       token_)) {
        reply.status = MHD_HTTP_UNAUTHORIZED;
        reply.challenge = true;
        appendErrorJson("a bearer token is needed (Authorization: Bearer TOKEN)", reply.body);
        return queue(connection, reply);
    }
    switch (route) {
        case WebRoute::Healthz: {
            std::vector<std::string> problems;
            // An empty list means healthy. Any problem turns the status into 503, so a check that
            // looks at the status alone still works, and the body names the problems.
            gateway_.appendProblems(problems);
            if (!problems.empty()) reply.status = MHD_HTTP_SERVICE_UNAVAILABLE;
            appendHealthJson(problems, reply.body);
            break;
        }
        case WebRoute::Metrics: {
            MetricsText metrics;
            gateway_.appendMetrics(metrics);
            reply.body = metrics.text();
            reply.contentType = kMetricsContentType;
            break;
        }
        case WebRoute::Readers:
            reply.body = readersJson();
            break;
        case WebRoute::Tags: {
            std::string prefix;
            const char* epc = queryValue(connection, "epc");
            // Without the argument `prefix` stays empty, which tagsJson() takes as every tag. The
            // break leaves the switch with the 400 set, and the queue() at the end sends it.
            if (epc != nullptr && !readEpcPrefix(epc, prefix)) {
                reply.status = MHD_HTTP_BAD_REQUEST;
                appendErrorJson("epc: '" + std::string(epc) + "' is no hex prefix", reply.body);
                break;
            }
            reply.body = tagsJson(prefix);
            break;
        }
        case WebRoute::Events: {
            reply.body = "[";
            for (const std::string& json : recentEvents_) {
                // The opening bracket is the first byte, so a size over 1 means an event is
                // already there and a comma is due. The oldest event comes first, as
                // publishEvent() appends at the back.
                if (reply.body.size() > 1) reply.body.push_back(',');
                reply.body += json;
            }
            reply.body.push_back(']');
            break;
        }
        case WebRoute::Run: {
            std::string& out = reply.body;
            out.append("{\"version\":");
            appendJsonString(RFID_VERSION, out);
            out.append(",\"start_time\":\"");
            appendIsoTime(gateway_.startWallUs(), out);
            out.append("\",\"depart_after\":");
            appendJsonNumber(options_.departAfter, out);
            out.append(",\"events\":").append(places_ != nullptr ? "true" : "false");
            out.append(",\"ending\":").append(ending_ ? "true" : "false");
            out.push_back('}');
            break;
        }
        case WebRoute::Stream:
            // Returns directly: openStream() queues its own response, and the one below would be a
            // second for the same request.
            return openStream(connection, head);
        case WebRoute::Asset:
        case WebRoute::NotFound:
            break;
    }
    return queue(connection, reply);
}

// Answers with a response of unknown length that the library fills by calling streamRead() until
// it reports an end. Errors in the query are still answered as ordinary JSON, before a client is
// made.
int WebSink::openStream(MHD_Connection* connection, bool head) {
    StreamFilter filter;
    std::string why;
    Reply reply;
    if (!parseStreamFilter(queryValue(connection, "epc"), queryValue(connection, "events"),
                           queryValue(connection, "reads"), filter, why)) {
        reply.status = MHD_HTTP_BAD_REQUEST;
        appendErrorJson(why, reply.body);
        return queue(connection, reply);
    }
    if (head || ending_) {
        // Nothing will come any more: an empty stream, ended at once.
        reply.contentType = kEventStream;
        return queue(connection, reply);
    }
    auto* client = new StreamClient;
    client->sink = this;
    client->connection = connection;
    client->filter = std::move(filter);
    MHD_Response* response = mhd().create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                                 &WebCallbacks::streamRead, client,
                                                                 &WebCallbacks::streamFree);
    // Without a response the library has not taken the client over and will not call streamFree(),
    // so it is deleted here.
    if (response == nullptr) {
        delete client;
        return MHD_NO;
    }
    // Listed and counted before the response is queued, since streamFree() takes both back, and
    // also runs when queueing fails.
    streams_.push_back(client);
    if (client->takesReads()) ++readStreams_;
    mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kEventStream);
    mhd().add_response_header(response, "X-Content-Type-Options", "nosniff");
    mhd().add_response_header(response, "Content-Security-Policy", "default-src 'self'");
    mhd().add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = mhd().queue_response(connection, MHD_HTTP_OK, response);
    // Refused, the response goes with the client now (streamFree).
    mhd().destroy_response(response);
    // After a refusal the client has been deleted by streamFree(), so nothing below may run with
    // it.
    if (queued != MHD_YES) return MHD_NO;
    // The readers at once, so that a new client need not wait for the next second.
    std::string first;
    appendSseComment("rfid-log " RFID_VERSION, first);
    appendSseEvent("status", readersJson(), first);
    // This only fills the queue; the bytes leave when the library first calls streamRead().
    offer(*client, first);
    return queued;
}

// An empty array until the gateway has started, as its readers are not asked for before that. The
// distinct count comes from `figures_`, the other counters from the reader's link.
std::string WebSink::readersJson() const {
    std::string out = "[";
    if (gateway_.started()) {
        for (std::size_t i = 0; i < gateway_.readerCount(); ++i) {
            const ReaderAddress& address = gateway_.reader(i);
            const ReaderLink& link = gateway_.link(i);
            ReaderView view;
            view.name = address.name;
            view.address = address.address;
            view.port = address.port;
            view.state = readerStateName(link);
            view.identity = link.identity();
            // A reader that is online shows no reason, even if its link still holds the text of an
            // earlier problem.
            view.reason = link.state() == ReaderState::Online ? std::string_view()
                                                              : std::string_view(link.problem());
            view.reads = link.reads();
            view.distinct = figures_.distinct(i);
            view.reconnects = link.reconnects();
            view.malformedFrames = link.malformedFrames();
            view.nonFrameBytes = link.nonFrameBytes();
            if (i > 0) out.push_back(',');
            appendReaderJson(view, out);
        }
    }
    out.push_back(']');
    return out;
}

// `id` must be known to both `tags_` and `figures_`; tagsJson() makes sure by the smaller size,
// and sendRows() takes its ids from the figures' own changes. The row is appended, without a
// comma, so the caller writes the separators.
void WebSink::appendTagRow(TagId id, std::int64_t nowUs, std::string& out) const {
    const TagStats& stats = tags_.stats(id);
    const TagFigures::Tag& figures = figures_.tag(id);
    TagView view;
    view.epc = tags_.epc(id);
    view.stats = &stats;
    view.figures = &figures;
    // The index is checked against the gateway's readers, and a name that cannot be found is shown
    // as empty.
    view.readerName = figures.lastReader < gateway_.readerCount()
                          ? std::string_view(gateway_.reader(figures.lastReader).name)
                          : std::string_view();
    view.withLocation = places_ != nullptr;
    if (places_ != nullptr) view.location = places_->placeOf(id);
    view.rate = TagFigures::rate(figures, stats.firstUs, nowUs);
    // Kept in a local because the view only points to it; it has to live until appendTagJson() has
    // written the row.
    const Gs1Texts gs1 = identities_ != nullptr ? identities_->find(id) : Gs1Texts{};
    if (identities_ != nullptr) view.gs1 = &gs1;
    appendTagJson(view, out);
}

// Lists the tags present now. With `places_` set, that is each tag with a place; without it, a tag
// read within the last `departAfter` seconds. At 30 this makes 30,000,000 microseconds, and a tag
// last read exactly that long ago is still listed.
std::string WebSink::tagsJson(std::string_view prefix) const {
    const std::int64_t nowUs = wallMicroseconds();
    const auto departUs = static_cast<std::int64_t>(options_.departAfter * 1e6);
    std::vector<TagId> ids;
    // Ids index both tables, and the smaller size keeps every lookup below inside each of them.
    const std::size_t known = std::min(tags_.size(), figures_.size());
    for (std::size_t i = 0; i < known; ++i) {
        const auto id = static_cast<TagId>(i);
        if (!prefix.empty() && !epcHasPrefix(tags_.epc(id), prefix)) continue;
        const bool here = places_ != nullptr ? !places_->placeOf(id).empty()
                                             : nowUs - tags_.stats(id).lastUs <= departUs;
        if (here) ids.push_back(id);
    }
    // Sorted by EPC, so that repeated requests give the same order and not the one in which tags
    // were first read.
    std::sort(ids.begin(), ids.end(),
              [&](TagId a, TagId b) { return tags_.epc(a) < tags_.epc(b); });
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendTagRow(ids[i], nowUs, out);
    }
    out.push_back(']');
    return out;
}

// Queues bytes without sending them. A client whose queue refuses them is dropped and counted, so
// a slow one costs bounded memory and holds up nobody else. A parked client only sets `wake_`:
// many offers before the next run() then cost one resume.
void WebSink::offer(StreamClient& client, std::string_view bytes) {
    if (client.dropped || client.ended) return;
    if (!client.queue.push(bytes)) {
        drop(client, true);
        return;
    }
    if (client.suspended) wake_ = true;
}

// Gives a client up without deleting it or touching `streams_`, so callers may drop while they
// walk that list. The first call alone has an effect, so no client is counted twice.
void WebSink::drop(StreamClient& client, bool count) {
    if (client.dropped) return;
    client.dropped = true;
    client.queue.clear();
    if (count) ++streamDropped_;
    shutDown(client.connection);
    // A suspended connection is not looked at by the library, so without the resume it would not
    // notice the shut socket and would keep the client.
    if (client.suspended) wake_ = true;
}

// Looks at no EPC prefix; for events about a single tag the callers go through the clients
// themselves.
void WebSink::broadcast(std::string_view bytes, bool toReadsOnly) {
    for (StreamClient* client : streams_) {
        if (!toReadsOnly || client->takesReads()) offer(*client, bytes);
    }
}

// The tag table must have counted this read already, since its figures after the read are passed
// on. The figures are kept up even with no stream open, because later requests are answered from
// them.
void WebSink::onRead(const TagRead& read) {
    figures_.onRead(read, tags_.stats(read.tag));
    // Spares the common case the writing of JSON for each read when no client would get it.
    if (readStreams_ == 0) return;
    // The text is built once and offered to each matching client. `event_` is a member so that its
    // memory is reused from one event to the next.
    event_.assign("event: read\ndata: ");
    const Gs1Texts gs1 = identities_ != nullptr ? identities_->find(read.tag) : Gs1Texts{};
    appendReadJson(read, gateway_.reader(read.reader).name, event_,
                   identities_ != nullptr ? &gs1 : nullptr);
    event_.append("\n\n");
    for (StreamClient* client : streams_) {
        if (!client->takesReads()) continue;
        if (!client->filter.epcPrefix.empty() &&
            !epcHasPrefix(read.report.epc, client->filter.epcPrefix)) {
            continue;
        }
        offer(*client, event_);
    }
}

// Kept for the events path first, whether or not anyone is streaming, and cut to the newest
// `kEventsKept`. Streams of every kind get it, narrowed only by their EPC prefix.
void WebSink::publishEvent(std::string_view epc, std::string_view json) {
    recentEvents_.emplace_back(json);
    if (recentEvents_.size() > kEventsKept) recentEvents_.pop_front();
    if (streams_.empty()) return;
    event_.clear();
    appendSseEvent("presence", json, event_);
    for (StreamClient* client : streams_) {
        if (!client->filter.epcPrefix.empty() && !epcHasPrefix(epc, client->filter.epcPrefix)) {
            continue;
        }
        offer(*client, event_);
    }
}

// Only marks the status as due: several changes before the next advance() share one status event,
// and nextDeadline() makes that advance() come without delay.
void WebSink::onReaderState(std::size_t, ReaderState, std::string_view) {
    // A change is shown at once, not at the next second.
    statusDue_ = true;
}

// Begins the orderly end; the streams finish in later passes of the loop, once their queues are
// empty. From here on openStream() gives new clients an empty stream.
void WebSink::onRunEnd(std::int64_t) {
    // What happened up to the end goes out first: the last rows and the readers done.
    sendRows();
    // Must come before the clients are marked as ended, because offer() refuses an ended client
    // and this status would be lost.
    sendStatus();
    ending_ = true;
    endBy_ = LoopClock::now() + kEndLimit;
    for (StreamClient* client : streams_) {
        client->ended = true;
        if (client->suspended) wake_ = true;
    }
    run();
}

// Ends without waiting for anyone: queued bytes are discarded, and after this last run()
// nextDeadline() and advance() do nothing more. The clients did not fall behind, so they are not
// counted as dropped.
void WebSink::abandon() {
    abandoned_ = true;
    for (StreamClient* client : streams_) drop(*client, false);
    run();
}

void WebSink::appendMetrics(MetricSink& sink) const {
    sink.family("rfid_build_info", "The program's version, as a label; always 1",
                MetricKind::Gauge);
    sink.sample(1, {{"version", RFID_VERSION}});
    sink.family("rfid_start_time_seconds", "When the run started, in seconds since the epoch",
                MetricKind::Gauge);
    sink.sample(static_cast<double>(gateway_.startWallUs()) / 1e6);
    std::size_t clients = 0;
    // Connections that are only there to be told 503 are left out, as they are when the limit is
    // checked.
    for (const Connection* connection : connections_) clients += connection->over ? 0 : 1;
    sink.family("rfid_http_clients", "Open HTTP connections, streams among them",
                MetricKind::Gauge);
    sink.sample(static_cast<double>(clients));
    sink.family("rfid_http_stream_dropped_total",
                "Stream clients disconnected for falling too far behind", MetricKind::Counter);
    sink.sample(static_cast<double>(streamDropped_));
}

void WebSink::sendStatus() {
    // Cleared before the look at `streams_`: left set with no client there, it would make
    // nextDeadline() return now each time and the loop spin.
    statusDue_ = false;
    if (streams_.empty()) return;
    event_.clear();
    appendSseEvent("status", readersJson(), event_);
    broadcast(event_, false);
}

void WebSink::sendRows() {
    // The rows a big field left over last time go first, then those changed since, each once:
    // every row gets its turn however many change.
    std::vector<TagId> fresh = figures_.takeChanged();
    // Sorted by id, so the rows of one tick have a fixed order whatever order the reads came in.
    std::sort(fresh.begin(), fresh.end());
    std::vector<TagId> changed = std::move(rowsLeft_);
    rowsLeft_.clear();
    // A sorted copy for the lookup below, while `changed` keeps its order. With 7, 3 left over and
    // 3, 5 changed since, the result is 7, 3, 5: tag 3 is sent once and keeps its earlier turn.
    std::vector<TagId> waiting = changed;
    std::sort(waiting.begin(), waiting.end());
    for (const TagId id : fresh) {
        if (!std::binary_search(waiting.begin(), waiting.end(), id)) changed.push_back(id);
    }
    if (changed.empty()) return;
    const std::int64_t nowUs = wallMicroseconds();
    // In events of a bounded size, and no more of them at a time than an eighth of what a
    // client may hold (some 512 KiB a second): a field of thousands of changing tags is sent
    // over a few ticks rather than costing a client on a slow link or a busy machine its
    // stream. The rows not sent now go out first next time.
    constexpr std::size_t kRowsPerEventBytes = 128 * 1024;
    constexpr std::size_t kRowsPerTickBytes = StreamQueue::kLimit / 8;
    std::size_t sent = 0, bytes = 0;
    std::vector<std::string> shared;  // for the clients without an EPC prefix
    std::string rows;
    // Turns the rows gathered in `part` into one finished event and empties it, so that the next
    // row starts a new array. With no rows it does nothing, so no event with an empty array is
    // sent.
    const auto close = [&](std::vector<std::string>& into, std::string& part) {
        if (part.empty()) return;
        part.push_back(']');
        into.emplace_back();
        appendSseEvent("tags", part, into.back());
        part.clear();
    };
    // The limit is checked before a row is added, so the last one may go past it. This way at
    // least one row is sent per tick, and the rows left over always get fewer unless new ones come
    // in.
    for (; sent < changed.size() && bytes < kRowsPerTickBytes; ++sent) {
        const std::size_t before = rows.size();
        rows.push_back(rows.empty() ? '[' : ',');
        appendTagRow(changed[sent], nowUs, rows);
        // Counts the row with its bracket or comma. `before` is taken anew for each row, because
        // close() may have emptied `rows` in between.
        bytes += rows.size() - before;
        if (rows.size() >= kRowsPerEventBytes) close(shared, rows);
    }
    close(shared, rows);
    // Everything from the first unsent row on, in the same order, so that it leads the next tick.
    rowsLeft_.assign(changed.begin() + static_cast<std::ptrdiff_t>(sent), changed.end());
    for (StreamClient* client : streams_) {
        if (!client->filter.tagRows || client->dropped || client->ended) continue;
        const std::string& prefix = client->filter.epcPrefix;
        std::vector<std::string> own;
        // A client with a prefix gets its rows from the same first `sent` tags as the others. One
        // list of leftovers then serves all clients, and a tag that does not match still uses up
        // its turn.
        if (!prefix.empty()) {
            std::string part;
            for (std::size_t i = 0; i < sent; ++i) {
                if (!epcHasPrefix(tags_.epc(changed[i]), prefix)) continue;
                part.push_back(part.empty() ? '[' : ',');
                appendTagRow(changed[i], nowUs, part);
                if (part.size() >= kRowsPerEventBytes) close(own, part);
            }
            close(own, part);
        }
        for (const std::string& event : prefix.empty() ? shared : own) {
            // An earlier event of this round may have overfilled the client's queue and dropped
            // it, so the rest is not tried.
            if (client->dropped) break;
            offer(*client, event);
        }
    }
}

// Shuts down connections that are between requests or have not sent a whole head yet. Those being
// answered are skipped; for them the library's own time-out counts.
void WebSink::closeStalled(LoopClock::time_point now) {
    for (Connection* connection : connections_) {
        if (connection->inRequest) continue;
        // A client that went away before its head was read (a flood's connections are often
        // accepted with their data and their end already in) gives the library no further
        // event, so it would wait for its time-out: the end is looked for here.
        pollfd peer{connectionFd(connection->connection), POLLRDHUP, 0};
        // With a time-out of 0 poll() only looks and does not wait. It also runs for a connection
        // that is well within its time, since a peer that has gone need not be waited for.
        const bool gone = peer.fd >= 0 && ::poll(&peer, 1, 0) > 0 &&
                          (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        // Setting `idleSince` a day ahead makes the difference negative, so the time limit does
        // not strike again at the next sweep while the library is still closing the connection.
        if (gone || now - connection->idleSince >= kHeadTimeout) {
            shutDown(connection->connection);
            // Once is enough; the library closes it when it next looks.
            connection->idleSince = now + std::chrono::hours(24);
        }
    }
}

void WebSink::addPollFds(std::vector<pollfd>& fds) {
    if (epollFd_ >= 0) fds.push_back({epollFd_, POLLIN, 0});
}

// `fds[0]` is taken to be the descriptor that addPollFds() put in. Which event it reports does not
// matter, as run() lets the library find out for itself.
void WebSink::onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point) {
    if (count > 0 && fds[0].revents != 0) run();
}

// Tells the loop how long it may sleep; nothing when there is no server or it was abandoned. The
// answer is the earliest of our own timers and the library's.
std::optional<LoopClock::time_point> WebSink::nextDeadline() const {
    if (daemon_ == nullptr || abandoned_) return std::nullopt;
    const auto now = LoopClock::now();
    // Work is already waiting: a parked stream to resume or a status to send. Sleeping until the
    // next timer would delay it.
    if (wake_ || statusDue_) return now;
    LoopClock::time_point next = std::min({nextStatus_, nextRows_, nextKeepAlive_, nextSweep_});
    if (ending_) next = std::min(next, endBy_);
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // MHD_YES comes with the milliseconds the library can wait at most: 250 makes the deadline now
    // + 250 ms. Any other answer means it has no time limit at present, and our timers decide.
    if (mhd().get_timeout(daemon_, &timeout) == MHD_YES) {
        next = std::min(next, now + std::chrono::milliseconds(timeout));
    }
    return next;
}

void WebSink::advance(LoopClock::time_point now) {
    if (daemon_ == nullptr || abandoned_) return;
    // Once the run is ending, rows, status and keep-alives stop, since the ended clients would
    // refuse them; only the time limit for the end is watched.
    if (!ending_) {
        if (now >= nextRows_) {
            // Counted from now and not from the missed time, so a loop that was held up sends one
            // round and not several in a row.
            nextRows_ = now + kRowsInterval;
            sendRows();
        }
        if (statusDue_ || now >= nextStatus_) {
            // A status sent because of a change also puts off the regular one, which then follows
            // a full interval later.
            nextStatus_ = now + kStatusInterval;
            sendStatus();
        }
        if (now >= nextKeepAlive_) {
            nextKeepAlive_ = now + kKeepAliveInterval;
            // An SSE comment is ignored by the client, but gives a quiet stream some traffic.
            if (!streams_.empty()) {
                event_.clear();
                appendSseComment("keep-alive", event_);
                broadcast(event_, false);
            }
        }
    } else if (now >= endBy_) {
        // The end does not wait on a client that takes nothing.
        for (StreamClient* client : streams_) drop(*client, false);
    }
    if (now >= nextSweep_) {
        // The sweep goes on while the run is ending, so idle connections are still closed then.
        nextSweep_ = now + kSweepInterval;
        closeStalled(now);
    }
    // Called on every pass, even when no timer was due, as the wake-up may have been for the
    // library's own time-out or for `wake_`.
    run();
}

// The one place where the library gets to work during a run: connections are accepted, requests
// answered and streams read from within the call at the end.
void WebSink::run() {
    if (daemon_ == nullptr) return;
    if (wake_) {
        wake_ = false;
        for (StreamClient* client : streams_) {
            // A suspended client with an empty queue stays parked unless it was dropped or ended;
            // resuming it would only make streamRead() suspend it again.
            if (client->suspended && (!client->queue.empty() || client->dropped || client->ended)) {
                client->suspended = false;
                mhd().resume_connection(client->connection);
            }
        }
    }
    // After the loop above, because the callbacks in here may delete clients and change
    // `streams_`; the streams just resumed are served in this call or a later one.
    mhd().run(daemon_);
}
