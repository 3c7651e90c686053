/*
 * Counts the device sessions and the bytes they buffer for the whole service, and refuses what
 * would pass a bound. Enter admits a session and hands out a share, which then takes and returns
 * bytes as the session's buffers grow and shrink. Destroying the share gives back its place and
 * whatever it still holds. One mutex guards the totals, since sessions run on different threads.
 */
#include "devices/DeviceSessionBudget.h"

#include "core/ConfigManager.h"

namespace kalv::devices {

namespace budget {

std::string TooManyForPageMessage(std::size_t limit) {
    return "Too many device sessions: a page may hold " + std::to_string(limit) + " open or opening at a time";
}

std::string TooManyMessage(std::size_t limit) {
    return "Too many device sessions: the service holds " + std::to_string(limit) +
           " open or opening at a time, for all pages together";
}

std::string NoMemoryMessage(std::size_t bytes) {
    return "Not enough memory left for the device sessions (" + std::to_string(bytes) + " bytes asked for)";
}

}  // namespace budget

namespace {

std::size_t Setting(std::string_view key, int fallback) {
    // Checked before the cast, as a negative number would turn into a huge std::size_t bound.
    const int value = TConfigManager::GetInt(key, fallback);
    return static_cast<std::size_t>(value >= 1 ? value : fallback);
}

}  // namespace

TDeviceSessionBounds DeviceSessionBoundsFromSettings() {
    TDeviceSessionBounds bounds;
    bounds.perPage = Setting(config_key::kDeviceSessionsPerPage, budget::kDefaultPerPage);
    bounds.total = Setting(config_key::kDeviceSessionsTotal, budget::kDefaultTotal);
    bounds.memoryBytes = Setting(config_key::kDeviceSessionsMemoryMB, budget::kDefaultMemoryMB) * 1024 * 1024;
    return bounds;
}

std::shared_ptr<TDeviceSessionBudget::TShare> TDeviceSessionBudget::Enter(const void* page, std::size_t bytes,
                                                                          std::string& refusal) {
    std::lock_guard guard(mutex_);
    // Creates a zero entry for a new page; a refusal erases it again, so the map keeps only pages
    // that hold sessions.
    std::size_t& ofPage = perPage_[page];
    if (ofPage >= bounds_.perPage) {
        refusal = budget::TooManyForPageMessage(bounds_.perPage);
    } else if (sessions_ >= bounds_.total) {
        refusal = budget::TooManyMessage(bounds_.total);
    } else if (bytes > bounds_.memoryBytes - bytes_) {
        refusal = budget::NoMemoryMessage(bytes);
    } else {
        ++ofPage;
        ++sessions_;
        bytes_ += bytes;
        // The share owns a reference to the budget, so the budget outlives it; shared_from_this
        // needs the budget itself to be held by a shared_ptr.
        return std::shared_ptr<TShare>(new TShare(shared_from_this(), page, bytes));
    }
    if (ofPage == 0) perPage_.erase(page);
    return nullptr;
}

bool TDeviceSessionBudget::TakeBytes(std::size_t bytes) {
    std::lock_guard guard(mutex_);
    // bytes_ never passes memoryBytes, so the subtraction cannot underflow, while a sum could
    // wrap. With 100 allowed and 90 held, 10 fits and 11 does not.
    if (bytes > bounds_.memoryBytes - bytes_) return false;
    bytes_ += bytes;
    return true;
}

void TDeviceSessionBudget::Leave(const void* page, std::size_t bytes) {
    std::lock_guard guard(mutex_);
    bytes_ -= bytes;
    --sessions_;
    if (--perPage_[page] == 0) perPage_.erase(page);
}

std::size_t TDeviceSessionBudget::Sessions() const {
    std::lock_guard guard(mutex_);
    return sessions_;
}

std::size_t TDeviceSessionBudget::HeldBytes() const {
    std::lock_guard guard(mutex_);
    return bytes_;
}

TDeviceSessionBudget::TShare::~TShare() { budget_->Leave(page_, held_); }

bool TDeviceSessionBudget::TShare::Take(std::size_t bytes) {
    if (!budget_->TakeBytes(bytes)) return false;
    held_ += bytes;
    return true;
}

void TDeviceSessionBudget::TShare::GiveBack(std::size_t bytes) {
    // Returns at most what this share holds: with 10 held, giving back 15 frees 10, leaving other
    // sessions' bytes counted.
    if (bytes > held_) bytes = held_;
    held_ -= bytes;
    std::lock_guard guard(budget_->mutex_);
    budget_->bytes_ -= bytes;
}

}  // namespace kalv::devices
