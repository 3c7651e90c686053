// The master's list of the instances that serve each user: one entry per
// user, keyed by the user id text, with the worker port and the time of the
// last registration or health check.
//
// No lock of its own: the instance router's reader/writer lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "routing/InstanceProtocol.h"

namespace kalv::server {

// Milliseconds of a monotonic clock; tests pass their own.
using TTickSource = std::function<std::uint64_t()>;
std::uint64_t SteadyTickMs();

struct TAppInstance {
    std::string SID;
    std::string user;
    std::string domain;
    int port = 0;
    // Tick of the last registration or health check; 0 marks the master's own
    // entry, which pruning and unregistration leave alone.
    std::uint64_t lastSeen = 0;

    bool IsPermanent() const { return lastSeen == 0; }
};

class TAppInstanceManager {
public:
    explicit TAppInstanceManager(TTickSource now = SteadyTickMs);

    // Replaces the entry with the same SID in place, or appends one.
    void AddOrUpdate(const TUserInfo& user, int port, bool permanent);
    // Marks the first entry with that SID as seen now; false when there is none.
    bool Touch(const std::string& sid);
    // Deletes every entry, but the permanent ones, not seen for more than maxAgeMs.
    void Prune(std::uint64_t maxAgeMs);
    // The last entry with that SID.
    bool FindBySid(const std::string& sid, TUserInfo& user) const;
    int GetPortBySid(const std::string& sid) const;  // -1 when none
    // Deletes the entries with that port that belong to ownerSid; a permanent
    // entry stays, so another instance cannot take the master's place.
    void RemoveByPort(int port, const std::string& ownerSid);
    void Delete(std::size_t index);
    void Clear();
    std::size_t Count() const { return instances_.size(); }
    const std::vector<TAppInstance>& Instances() const { return instances_; }

    // {"instances":[{"user":...,"domain":...,"port":N},...]} in list order.
    boost::json::object ToJSON() const;

private:
    const TAppInstance* FindLast(const std::string& sid) const;

    TTickSource now_;
    std::vector<TAppInstance> instances_;
};

// SIDs compare without regard to ASCII case.
bool SameSid(const std::string& a, const std::string& b);

}  // namespace kalv::server
