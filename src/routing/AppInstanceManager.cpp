/*
 * Holds the list of running instances and answers which port serves a user id. AddOrUpdate keeps
 * one entry per id, Touch renews its time and Prune drops entries whose time is too old, all three
 * reading the clock handed to the constructor. A time of 0 marks a permanent entry, which Touch,
 * Prune and RemoveByPort leave as it is, while Delete and Clear remove it like the others.
 */
#include "routing/AppInstanceManager.h"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>

namespace kalv::server {

std::uint64_t SteadyTickMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool SameSid(const std::string& a, const std::string& b) {
    // The form of std::equal with both ends gives false for texts of different length, so "100"
    // does not match "1000".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

TAppInstanceManager::TAppInstanceManager(TTickSource now) : now_(std::move(now)) {}

void TAppInstanceManager::AddOrUpdate(const TUserInfo& user, int port, bool permanent) {
    TAppInstance entry{user.SID, user.user, user.domain, port, permanent ? 0 : now_()};
    const auto existing = std::find_if(instances_.begin(), instances_.end(),
                                       [&](const TAppInstance& instance) { return SameSid(instance.SID, user.SID); });
    // An update keeps the entry's place in the list, so the order ToJSON reports does not change
    // when an instance registers again.
    if (existing != instances_.end()) {
        *existing = std::move(entry);
    } else {
        instances_.push_back(std::move(entry));
    }
}

bool TAppInstanceManager::Touch(const std::string& sid) {
    for (auto& instance : instances_) {
        if (SameSid(instance.SID, sid)) {
            // The master's own entry stays permanent.
            if (!instance.IsPermanent()) {
                instance.lastSeen = now_();
            }
            return true;
        }
    }
    return false;
}

void TAppInstanceManager::Prune(std::uint64_t maxAgeMs) {
    const std::uint64_t now = now_();
    std::erase_if(instances_, [&](const TAppInstance& instance) {
        // The test now > lastSeen keeps the unsigned subtraction from wrapping to a huge age. With
        // maxAgeMs 500, an entry seen at 1000 stays at 1500 and goes at 1501.
        return !instance.IsPermanent() && now > instance.lastSeen && now - instance.lastSeen > maxAgeMs;
    });
}

// The pointer leads into the vector, so it holds only until the list is next changed.
const TAppInstance* TAppInstanceManager::FindLast(const std::string& sid) const {
    for (auto it = instances_.rbegin(); it != instances_.rend(); ++it) {
        if (SameSid(it->SID, sid)) {
            return &*it;
        }
    }
    return nullptr;
}

bool TAppInstanceManager::FindBySid(const std::string& sid, TUserInfo& user) const {
    const TAppInstance* found = FindLast(sid);
    // Without a match the caller's user is left untouched.
    if (found) {
        user = TUserInfo{found->SID, found->user, found->domain};
    }
    return found != nullptr;
}

int TAppInstanceManager::GetPortBySid(const std::string& sid) const {
    const TAppInstance* found = FindLast(sid);
    return found ? found->port : -1;
}

void TAppInstanceManager::RemoveByPort(int port, const std::string& ownerSid) {
    std::erase_if(instances_, [&](const TAppInstance& instance) {
        return instance.port == port && !instance.IsPermanent() && SameSid(instance.SID, ownerSid);
    });
}

void TAppInstanceManager::Delete(std::size_t index) {
    if (index < instances_.size()) {
        instances_.erase(instances_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void TAppInstanceManager::Clear() { instances_.clear(); }

boost::json::object TAppInstanceManager::ToJSON() const {
    boost::json::array list;
    for (const auto& instance : instances_) {
        list.push_back(boost::json::object{{"user", instance.user}, {"domain", instance.domain}, {"port", instance.port}});
    }
    return boost::json::object{{"instances", std::move(list)}};
}

}  // namespace kalv::server
