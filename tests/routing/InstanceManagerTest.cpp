/*
 * Exercises the list of user instances that TAppInstanceManager keeps: registering, replacing,
 * ageing out, looking up and removing entries. The fixture hands the manager a clock that reads
 * now_, so the tests move time by changing that field and never wait. Order matters throughout,
 * since entries are checked by their position in Instances().
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "routing/AppInstanceManager.h"

namespace kalv::server {
namespace {

class InstanceManagerTest : public testing::Test {
protected:
    std::uint64_t now_ = 100000;
    // The lambda holds this and reads now_ at each call, so a later change to the field is seen by
    // the manager at once.
    TAppInstanceManager manager_{[this] { return now_; }};

    std::string Json() const { return boost::json::serialize(manager_.ToJSON()); }
};

// The members are SID, user and domain. The SID is the key the manager looks entries up by.
const TUserInfo kMaster{"1000", "anna", "desk"};
const TUserInfo kBen{"1001", "ben", "desk"};
const TUserInfo kCara{"1002", "cara", "desk"};

TEST_F(InstanceManagerTest, ListsEntriesInRegistrationOrderAsJson) {
    EXPECT_EQ(Json(), R"({"instances":[]})");
    manager_.AddOrUpdate(kMaster, 29001, true);
    manager_.AddOrUpdate(kBen, 29002, false);
    manager_.AddOrUpdate(kCara, 29003, false);
    EXPECT_EQ(Json(), R"({"instances":[{"user":"anna","domain":"desk","port":29001},)"
                      R"({"user":"ben","domain":"desk","port":29002},)"
                      R"({"user":"cara","domain":"desk","port":29003}]})");
    EXPECT_TRUE(manager_.Instances()[0].IsPermanent());
    EXPECT_EQ(manager_.Instances()[1].lastSeen, now_);
}

// The list goes from ben, cara to ben, cara, ben2; the lower-case SID then overwrites the third
// entry with ben3. Registering 1001 again with another domain changes entry 0 where it stands, so
// the SID alone identifies a user and the count stays 3.
TEST_F(InstanceManagerTest, ARegistrationOfTheSameUserReplacesItsEntryInPlace) {
    manager_.AddOrUpdate(kBen, 29002, false);
    manager_.AddOrUpdate(kCara, 29003, false);
    now_ += 500;
    manager_.AddOrUpdate(TUserInfo{"S-1-5-21-AB", "ben2", "desk"}, 29005, false);
    manager_.AddOrUpdate(TUserInfo{"s-1-5-21-ab", "ben3", "desk"}, 29006, false);  // case does not matter
    ASSERT_EQ(manager_.Count(), 3u);
    manager_.AddOrUpdate(TUserInfo{"1001", "ben", "other"}, 29007, false);
    ASSERT_EQ(manager_.Count(), 3u);
    EXPECT_EQ(manager_.Instances()[0].port, 29007);
    EXPECT_EQ(manager_.Instances()[0].domain, "other");
    EXPECT_EQ(manager_.Instances()[2].user, "ben3");
    EXPECT_EQ(manager_.GetPortBySid("S-1-5-21-aB"), 29006);
}

TEST_F(InstanceManagerTest, PrunesOnlyEntriesSilentForLongerThanTheMaximumAge) {
    manager_.AddOrUpdate(kMaster, 29001, true);
    manager_.AddOrUpdate(kBen, 29002, false);
    manager_.AddOrUpdate(kCara, 29003, false);
    now_ += 10000;
    // Touch renews the last-seen time and tells whether the SID is registered; an unknown one is
    // not added.
    EXPECT_TRUE(manager_.Touch("1002"));
    EXPECT_FALSE(manager_.Touch("1009"));

    now_ += 14000;  // ben silent for exactly 24000 ms: kept
    manager_.Prune(24000);
    EXPECT_EQ(manager_.Count(), 3u);
    // The limit is exclusive: at 24001 ms ben goes, while cara, touched 10000 ms after
    // registering, has been silent for only 14001 ms.
    now_ += 1;
    manager_.Prune(24000);
    ASSERT_EQ(manager_.Count(), 2u);
    EXPECT_EQ(manager_.GetPortBySid("1001"), -1);

    now_ += 1000000;  // the master's own entry never ages
    // Touching the permanent entry succeeds but must not turn it into one that ages, which the
    // last check confirms.
    EXPECT_TRUE(manager_.Touch("1000"));
    manager_.Prune(24000);
    ASSERT_EQ(manager_.Count(), 1u);
    EXPECT_EQ(manager_.Instances()[0].SID, "1000");
    EXPECT_TRUE(manager_.Instances()[0].IsPermanent());
}

TEST_F(InstanceManagerTest, FindsUsersBySid) {
    manager_.AddOrUpdate(kBen, 29002, false);
    TUserInfo found;
    EXPECT_TRUE(manager_.FindBySid("1001", found));
    EXPECT_EQ(found.user, "ben");
    EXPECT_EQ(found.domain, "desk");
    EXPECT_FALSE(manager_.FindBySid("1002", found));
    EXPECT_EQ(manager_.GetPortBySid("1002"), -1);
}

TEST_F(InstanceManagerTest, RemovesByPortOnlyTheOwnersEntriesAndNeverThePermanentOne) {
    manager_.AddOrUpdate(kMaster, 29001, true);
    manager_.AddOrUpdate(kBen, 29002, false);
    manager_.AddOrUpdate(kCara, 29003, false);
    struct TCase {
        int port;
        const char* owner;
        std::size_t countAfter;
    };
    // The cases run in order on the same list, so each count builds on the removals before it.
    // Port and owner must both match; port 0 belongs to no entry and removes nothing.
    const TCase cases[] = {
        {29002, "1002", 3},  // cara cannot remove ben
        {29001, "1000", 3},  // not even the master's own user removes the master's entry
        {0, "1001", 3},
        {29002, "1001", 2},
        {29003, "1002", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << " by " << c.owner);
        manager_.RemoveByPort(c.port, c.owner);
        EXPECT_EQ(manager_.Count(), c.countAfter);
    }
    // Only the permanent entry is left, so index 5 is past the end and has nothing to delete.
    // Delete goes by position and, unlike RemoveByPort, does take the permanent entry.
    manager_.Delete(5);
    manager_.Delete(0);
    EXPECT_EQ(manager_.Count(), 0u);
}

}  // namespace
}  // namespace kalv::server
