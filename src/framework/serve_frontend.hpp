#pragma once
// The serve front end: no windows; the embedded files and the command bridge
// over HTTP on 127.0.0.1, for headless machines and real-browser tests.
//   GET  /...            a page or file (the first page load trades ?token= for a cookie)
//   POST /ipc/{command}  the JSON argument object in, the JSON result or the error text out
//   GET  /events?label=  the page's events as a server-sent-event stream
// Every request needs the launch token (cookie or "Authorization: Bearer"),
// a Host header naming the bound address, and bridge POSTs the served origin.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/app.hpp"

namespace framework {

struct ServeOptions {
    std::uint16_t port = 0;   // 0 = a free port chosen by the system
    // Page path -> the window label its bridge speaks for ("/index.html" -> "main").
    std::map<std::string, std::string> page_labels;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
};

std::unique_ptr<Frontend> make_serve_frontend(ServeOptions options);

}  // namespace framework
