// The client side of the multi-user routing test (run-routing-test.sh), which
// runs the program kalv itself as each user.
//
//   kalv_routing_client ask --port N --path PATH
//       prints the first text message that ws://127.0.0.1:N/PATH sends; exit
//       code 1 when there is none.
//   kalv_routing_client send --port N --text JSON
//       sends one instance-protocol frame and prints the reply, or
//       "(no reply)" when none comes within a second.
//   kalv_routing_client free-port
//       prints a loopback port that is free at the moment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "routing/InstanceProtocol.h"
#include "routing/InstanceRouting.h"

namespace {

using namespace kalv::server;

// Exit code 2 keeps a wrong command line apart from the 1 that a failed ask or send returns. It
// never returns, so callers need no fallback value after it.
[[noreturn]] void Usage() {
    std::cerr << "usage: kalv_routing_client ask --port N --path PATH | "
                 "send --port N --text JSON | free-port\n";
    std::exit(2);
}

// The search starts after the command word, and the first match wins. A name that is the last
// argument has no value, so it ends in the usage text like a missing one.
std::string Option(int argc, char** argv, const std::string& name) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return argv[i + 1];
        }
    }
    Usage();
}

// strtoul gives 0 for text without leading digits, so the zero check catches that too. The range
// is checked before the cast because 65536 would otherwise narrow to 0.
std::uint16_t PortOption(int argc, char** argv, const std::string& name) {
    const unsigned long port = std::strtoul(Option(argc, argv, name).c_str(), nullptr, 10);
    if (port == 0 || port > 65535) {
        Usage();
    }
    return static_cast<std::uint16_t>(port);
}

// One recv may return only part of what was asked for, so this loops until the count is reached.
// End of stream, an error or a receive timeout gives false; a count of 0 succeeds without reading.
bool ReadExactly(int fd, void* buffer, std::size_t count) {
    auto* next = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t got = ::recv(fd, next, count, 0);
        if (got <= 0) {
            return false;
        }
        next += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// A bare WebSocket handshake and one unmasked text frame from the server.
int Ask(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The ten seconds limit each single recv, not the whole exchange.
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::cerr << "cannot connect to port " << port << "\n";
        return 1;
    }
    const std::string request = "GET /" + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Origin: http://localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char byte = 0;
    // Reading one byte at a time stops exactly after the blank line, so a frame sent right behind
    // the head stays in the socket for the reads below.
    while (head.find("\r\n\r\n") == std::string::npos && ReadExactly(fd, &byte, 1)) {
        head += byte;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        std::cerr << "no upgrade: " << head.substr(0, head.find('\r')) << "\n";
        return 1;
    }
    unsigned char header[2];
    // The low four bits are the opcode, and 1 means text: 0x81 & 0x0F is 1.
    if (!ReadExactly(fd, header, 2) || (header[0] & 0x0F) != 1) {
        std::cerr << "no text message\n";
        return 1;
    }
    // The low seven bits hold a length up to 125; 126 announces a two-byte length and 127 an
    // eight-byte one.
    std::uint64_t length = header[1] & 0x7F;
    if (length >= 126) {
        unsigned char extended[8];
        const std::size_t size = length == 126 ? 2 : 8;
        ReadExactly(fd, extended, size);
        length = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // The extended length is big-endian: bytes 0x01 0x2C give (1 << 8) | 0x2C, which is
            // 300.
            length = (length << 8) | extended[i];
        }
    }
    std::string text(length, '\0');
    if (!ReadExactly(fd, text.data(), text.size())) {
        return 1;
    }
    std::cout << text << std::endl;
    ::close(fd);
    return 0;
}

// A missing reply is a result to print, not a failure: the exit code is 1 only when connecting or
// sending fails.
int Send(std::uint16_t port, const std::string& text) {
    const int fd = ConnectLoopback(port, 1000);
    if (fd < 0 || !SendFramedMessage(fd, text)) {
        std::cerr << "cannot send to port " << port << "\n";
        return 1;
    }
    std::string reply;
    std::cout << (ReceiveFramedMessage(fd, reply, 0, 1000) ? reply : "(no reply)") << std::endl;
    ::close(fd);
    return 0;
}

// The port stays 0 in the address, so bind lets the kernel choose one and getsockname writes the
// choice back. Closing the socket releases the port for the caller to bind.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    std::cout << ntohs(address.sin_port) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
    }
    const std::string command = argv[1];
    if (command == "ask") {
        // Both options are parsed before Ask runs, so a bad one exits before any connection is
        // made.
        return Ask(PortOption(argc, argv, "--port"), Option(argc, argv, "--path"));
    }
    if (command == "send") {
        return Send(PortOption(argc, argv, "--port"), Option(argc, argv, "--text"));
    }
    if (command == "free-port") {
        return FreePort();
    }
    Usage();
}
