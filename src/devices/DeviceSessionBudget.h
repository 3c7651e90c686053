// What all device sessions of the service may hold together. Each session is
// a thread, a descriptor or two and its buffers: a page that asks for
// thousands would take the descriptors every other page needs, and the
// memory of the machine. So a page may hold a bounded number of sessions
// open or opening, the service a bounded number in all, and the bytes the
// sessions buffer (their receive buffers, what waits to reach a device)
// come out of one service-wide allowance.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kalv::devices {

namespace budget {
// The defaults of the settings.
inline constexpr int kDefaultPerPage = 64;
inline constexpr int kDefaultTotal = 256;
inline constexpr int kDefaultMemoryMB = 512;

std::string TooManyForPageMessage(std::size_t limit);
std::string TooManyMessage(std::size_t limit);
std::string NoMemoryMessage(std::size_t bytes);
}  // namespace budget

struct TDeviceSessionBounds {
    std::size_t perPage = budget::kDefaultPerPage;
    std::size_t total = budget::kDefaultTotal;
    std::size_t memoryBytes = std::size_t{budget::kDefaultMemoryMB} * 1024 * 1024;
};

// The bounds as the settings give them; a setting below 1 keeps its default.
TDeviceSessionBounds DeviceSessionBoundsFromSettings();

class TDeviceSessionBudget : public std::enable_shared_from_this<TDeviceSessionBudget> {
public:
    // A session's share: its place among the sessions and the bytes it holds.
    // Given back when the last owner lets go of it (the session's thread may
    // outlive its handler). Any thread.
    class TShare {
    public:
        ~TShare();
        TShare(const TShare&) = delete;
        TShare& operator=(const TShare&) = delete;
        // False, taking nothing, when the service's allowance has not that much left.
        bool Take(std::size_t bytes);
        void GiveBack(std::size_t bytes);

    private:
        friend class TDeviceSessionBudget;
        TShare(std::shared_ptr<TDeviceSessionBudget> budget, const void* page, std::size_t bytes)
            : budget_(std::move(budget)), page_(page), held_(bytes) {}
        std::shared_ptr<TDeviceSessionBudget> budget_;
        const void* page_;
        std::size_t held_;
    };

    explicit TDeviceSessionBudget(TDeviceSessionBounds bounds = {}) : bounds_(bounds) {}

    // A share for one more session of `page` (its connection; only compared)
    // that holds `bytes` from the start; null, with the reason in `refusal`,
    // when a bound would be passed.
    std::shared_ptr<TShare> Enter(const void* page, std::size_t bytes, std::string& refusal);

    std::size_t Sessions() const;
    std::size_t HeldBytes() const;

private:
    bool TakeBytes(std::size_t bytes);
    void Leave(const void* page, std::size_t bytes);

    const TDeviceSessionBounds bounds_;
    mutable std::mutex mutex_;
    std::size_t sessions_ = 0;
    std::size_t bytes_ = 0;
    std::map<const void*, std::size_t> perPage_;
};

}  // namespace kalv::devices
