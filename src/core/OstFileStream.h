// Read-only, seekable byte sources, and a window that shows a byte range of
// another source as a source of its own without copying the bytes.
//
// Print-job payloads arrive inside binary WebSocket messages. The dispatcher
// wraps the message in a TSharedBufferStream, cuts the payload out as a
// TOstFileStream, and the job parsers cut each file's data out of that as a
// nested window. Offsets and sizes are 64-bit throughout.
//
// A source is used by one thread at a time; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/SharedBytes.h"

namespace kalv {

inline constexpr std::string_view kStreamReadError = "Stream read error";
inline constexpr std::string_view kStreamSeekError = "Stream seek outside the addressable range";
inline constexpr std::string_view kStreamWindowError = "Stream window lies outside its inner stream";

class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TSeekOrigin { Beginning, Current, End };

// A byte source with a position. Positions may lie past the end (reads there
// give 0 bytes) but never before the beginning.
class TStream {
public:
    virtual ~TStream() = default;

    virtual std::int64_t Size() const = 0;
    // Copies up to count bytes from the current position and moves past them.
    // Returns the number copied: fewer than count only at the end of the data.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Returns the new position. Throws EStreamError, without moving, when the
    // target lies before the beginning or cannot be represented.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::Beginning); }

    // Reads exactly count bytes or throws EStreamError (kStreamReadError); on a
    // short read the position has still moved past the bytes that were there.
    void ReadBuffer(void* buffer, std::size_t count);
};

// The bytes of a received message, shared with whoever else holds it.
class TSharedBufferStream : public TStream {
public:
    explicit TSharedBufferStream(TSharedBytes bytes);
    // A string's bytes; null stands for none.
    explicit TSharedBufferStream(std::shared_ptr<const std::string> bytes)
        : TSharedBufferStream(TSharedBytes(std::move(bytes))) {}

    std::int64_t Size() const override;
    std::size_t Read(void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    TSharedBytes bytes_;
    std::int64_t position_ = 0;
};

// The range [start, end) of an inner stream; start 0 with end 0 stands for the
// whole inner stream. The window keeps no position of its own: its position is
// the inner stream's position minus start, so windows over one inner stream
// share their position and must not be read in parallel. A window may be the
// inner stream of another window; offsets then compose through the layers.
//
// Reads stop at the window's end, so a reader can never see bytes that belong
// to the data after its range.
class TOstFileStream : public TStream {
public:
    // Does not move the inner stream: set the position before the first read.
    // Throws EStreamError (kStreamWindowError) unless 0 <= start <= end <= the
    // inner stream's size (or start and end are both 0).
    TOstFileStream(std::shared_ptr<TStream> inner, std::int64_t start, std::int64_t end);

    std::int64_t Size() const override;
    std::size_t Read(void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    bool IsWholeStream() const { return start_ == 0 && end_ == 0; }

    std::shared_ptr<TStream> inner_;
    std::int64_t start_;
    std::int64_t end_;
};

}  // namespace kalv
