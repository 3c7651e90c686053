/*
 * Serves bytes from a shared buffer and from windows cut out of another stream. ReadBuffer loops
 * over the virtual Read, which both sources here limit to their own data. Both Seek methods reduce
 * origin and offset to a base plus an offset, and SeekTarget checks that sum before anything
 * moves. A window stores only its bounds: it adds start_ on the way in and subtracts it on the way
 * out, so requests to nested windows pass down layer by layer.
 */
#include "core/OstFileStream.h"

#include <algorithm>
#include <cstring>

namespace kalv {

namespace {

// base + offset as a position: never negative, never wrapped around.
std::int64_t SeekTarget(std::int64_t base, std::int64_t offset) {
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        throw EStreamError(std::string(kStreamSeekError));
    }
    return target;
}

}  // namespace

void TStream::ReadBuffer(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = Read(bytes + done, count - done);
        // Zero bytes is the sign of the end, and without this test the loop would spin there
        // forever. With 10 bytes wanted and 6 left, the first pass copies 6 and the second gets 0
        // and throws.
        if (got == 0) {
            throw EStreamError(std::string(kStreamReadError));
        }
        done += got;
    }
}

TSharedBufferStream::TSharedBufferStream(TSharedBytes bytes) : bytes_(std::move(bytes)) {}

std::int64_t TSharedBufferStream::Size() const {
    return static_cast<std::int64_t>(bytes_.size());
}

std::size_t TSharedBufferStream::Read(void* buffer, std::size_t count) {
    // Seek may have put the position past the end; the subtraction below would then be negative
    // and turn into a huge unsigned count.
    if (position_ >= Size()) {
        return 0;
    }
    const auto available = static_cast<std::size_t>(Size() - position_);
    const std::size_t n = std::min(count, available);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += static_cast<std::int64_t>(n);
    return n;
}

std::int64_t TSharedBufferStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const std::int64_t base = origin == TSeekOrigin::Beginning ? 0
                              : origin == TSeekOrigin::Current ? position_
                                                               : Size();
    // SeekTarget throws before the assignment, so a failed seek leaves position_ as it was.
    position_ = SeekTarget(base, offset);
    return position_;
}

TOstFileStream::TOstFileStream(std::shared_ptr<TStream> inner, std::int64_t start, std::int64_t end)
    : inner_(std::move(inner)), start_(start), end_(end) {
    if (!inner_) {
        throw EStreamError(std::string(kStreamWindowError));
    }
    if (!IsWholeStream() && (start_ < 0 || end_ < start_ || end_ > inner_->Size())) {
        throw EStreamError(std::string(kStreamWindowError));
    }
}

std::int64_t TOstFileStream::Size() const {
    return IsWholeStream() ? inner_->Size() : end_ - start_;
}

std::size_t TOstFileStream::Read(void* buffer, std::size_t count) {
    if (IsWholeStream()) {
        return inner_->Read(buffer, count);
    }
    // The inner stream's position is shared with its other users, who may have
    // left it anywhere, before this window as well as after it.
    const std::int64_t position = inner_->Position() - start_;
    if (position < 0 || position >= Size()) {
        return 0;
    }
    const auto remaining = static_cast<std::uint64_t>(Size() - position);
    // For a window from 100 to 150 with the inner stream at 140, position is 40 and remaining 10,
    // so a request for 64 bytes reads 10. The minimum never exceeds count, so the cast back to
    // size_t loses nothing.
    return inner_->Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining)));
}

std::int64_t TOstFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    if (origin == TSeekOrigin::Current && offset == 0) {
        // Asking for the position: answer it even when another user of the
        // inner stream left it before this window.
        return inner_->Position() - start_;
    }
    const std::int64_t base = origin == TSeekOrigin::Beginning ? 0
                              : origin == TSeekOrigin::Current ? inner_->Position() - start_
                                                               : Size();
    const std::int64_t target = SeekTarget(base, offset);
    std::int64_t innerTarget = 0;
    if (__builtin_add_overflow(start_, target, &innerTarget)) {
        throw EStreamError(std::string(kStreamSeekError));
    }
    return inner_->Seek(innerTarget, TSeekOrigin::Beginning) - start_;
}

}  // namespace kalv
