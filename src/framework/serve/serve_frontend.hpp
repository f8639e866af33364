#pragma once
// The serve front end: no windows; the embedded files and the command bridge
// over HTTP on 127.0.0.1, for headless machines and real-browser tests.
//   GET  /...            a page or file (the first page load trades ?token= for a cookie)
//   POST /ipc/{command}  the JSON argument object in, the JSON result or the error text out
//   GET  /events?label=  the page's events as a server-sent-event stream
// Every request needs the launch token (cookie or "Authorization: Bearer";
// ?token= on the load of a page only), one Host header naming the bound
// address, and bridge POSTs the served origin. A browser's page load without
// a valid token gets a plain page that says which address to open; every
// other refused request gets the refusal as text. A request is refused from its
// header alone: a body is read only for a request that may run.
//
// Every client is on 127.0.0.1, so the bounds are on the whole front end,
// not per client: the sockets open at once (event streams included; when they
// are all taken, the oldest connection that has not shown the token is closed
// to make room, and a new one is closed at once if every one has), the time
// and size of a request header, the idle time between requests, and the bytes
// an event stream may have waiting to be sent (past them the stream is closed).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace framework {

struct ServeOptions {
    std::uint16_t port = 0;   // 0 = a free port chosen by the system
    // The token every request must show; empty: a new random one for this run.
    std::string token;
    // More of the page-start script, after the host's own (given the window
    // label); it runs only in pages served to a request that showed the token.
    std::function<std::string(std::string_view label)> page_script;
    // Page path -> the window label its bridge speaks for ("/index.html" -> "main").
    std::map<std::string, std::string> page_labels;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
    // At most this many sockets, and at most a quarter of the descriptors the
    // process may open, so that the host's other work keeps its own.
    std::size_t max_connections = 256;
    std::size_t max_header_bytes = 32 * 1024;
    // A request header is complete this long after the connection is taken
    // or, on a kept-alive connection, after its first byte.
    std::chrono::milliseconds header_time{10'000};
    // A kept-alive connection waits this long for the next request.
    std::chrono::milliseconds idle_time{15'000};
    // A body comes in, and an answer goes out, within this time.
    std::chrono::milliseconds transfer_time{60'000};
    // After a failed accept (out of descriptors, say) the next one waits this long.
    std::chrono::milliseconds accept_retry{100};
    std::size_t max_queued_event_bytes = 4 * 1024 * 1024;
};

std::unique_ptr<Frontend> make_serve_frontend(ServeOptions options);

}  // namespace framework
