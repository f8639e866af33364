#pragma once
// The way from inside an isolated sandbox to the filtering proxy.
//
// The sandbox has its own network namespace with nothing but a loopback
// device. Inside it, before the command starts, the inner stage binds a TCP
// listener on 127.0.0.1:PORT (the very address the HTTP_PROXY variables
// name) and hands that listening socket out over a Unix socket pair it
// inherited. A socket keeps the namespace it was made in, so this process,
// outside, accepts the command's connections on it and joins each to a fresh
// connection to the proxy on the host's 127.0.0.1:PORT. Nothing else leaves
// the namespace, and nothing of the relay runs where the command could touch it.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/sandbox_exec/fd.hpp"

namespace sandbox_exec {

// Checks that what came over the socket pair is a listening TCP socket.
bool is_listening_tcp_socket(int fd);

// Accepts one waiting connection on the listener (non-blocking) and starts
// joining it to the proxy on its own threads. False when nothing was waiting.
bool relay_one(int listener, std::uint16_t proxy_port);

// Inside the sandbox: a listener on 127.0.0.1:port. The error is the system's text.
std::expected<Fd, std::string> listen_on_loopback(std::uint16_t port);

}  // namespace sandbox_exec
