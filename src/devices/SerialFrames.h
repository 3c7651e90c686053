// Received serial bytes gathered into the frames a page is sent: a frame ends
// with the request's terminator, followed by a trailer of a fixed length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kalv::devices {

class TSerialFrames {
public:
    // A frame longer than `maxFrame` bytes goes to the page as it is, so a
    // device that never sends the terminator cannot grow the buffer for ever.
    TSerialFrames(std::string terminator, std::size_t trailerLength, std::size_t maxFrame);

    // Adds one arrival. With no trailer, the frame is complete when the bytes
    // gathered end with the terminator; with a trailer, once that many bytes
    // follow the first terminator. A complete frame is everything gathered,
    // bytes after the trailer included, and the buffer starts empty again.
    std::optional<std::string> Add(std::string_view bytes);

private:
    bool Complete() const;

    std::string terminator_;
    std::size_t trailerLength_;
    std::size_t maxFrame_;
    std::string buffer_;
};

}  // namespace kalv::devices
