/*
 * Collects arriving bytes in one buffer and hands the whole buffer out when a frame is complete or
 * the size limit is passed.
 */
#include "devices/SerialFrames.h"

#include <utility>

namespace kalv::devices {

TSerialFrames::TSerialFrames(std::string terminator, std::size_t trailerLength, std::size_t maxFrame)
    : terminator_(std::move(terminator)), trailerLength_(trailerLength), maxFrame_(maxFrame) {}

std::optional<std::string> TSerialFrames::Add(std::string_view bytes) {
    buffer_.append(bytes);
    if (!Complete() && buffer_.size() <= maxFrame_) return std::nullopt;
    // exchange leaves the buffer definitely empty for the next frame, which a plain move would not
    // promise.
    return std::exchange(buffer_, {});
}

bool TSerialFrames::Complete() const {
    if (trailerLength_ == 0) return buffer_.ends_with(terminator_);
    // The whole buffer is searched, so a terminator split between arrivals is found. With
    // terminator ";" and a trailer of 2, "ab;1" waits (4 - 3 = 1) and "ab;12" is complete.
    const std::size_t at = buffer_.find(terminator_);
    return at != std::string::npos && buffer_.size() - (at + terminator_.size()) >= trailerLength_;
}

}  // namespace kalv::devices
