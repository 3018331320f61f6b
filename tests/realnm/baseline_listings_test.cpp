// How often the boot run lists the profiles on a real NetworkManager. On a host it laid down
// before, nothing changes between its checks, and they share the stale clean-up's one listing.

#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "realnm/appliance.hpp"

namespace {

// `nmcli -t -f FIELDS connection show` and `nmcli -g FIELDS connection show`: the whole host.
bool is_listing(const qm::realnm::Args& a) {
    return a.size() == 6 && a[0] == "nmcli" && (a[1] == "-t" || a[1] == "-g") && a[4] == "connection" &&
           a[5] == "show" && (a[1] == "-g" || a[2] == "-f");
}

struct Counts {
    std::size_t calls = 0, nmcli = 0, listings = 0;
};

Counts count(const qm::realnm::Result& r) {
    Counts c;
    c.calls = r.calls.size();
    for (const auto& call : r.calls) {
        if (call.program() != "nmcli") continue;
        ++c.nmcli;
        if (is_listing(call.argv)) ++c.listings;
    }
    return c;
}

class BaselineListings : public qm::realnm::ApplianceTest {};

TEST_F(BaselineListings, TheSecondBootListsTheProfilesOnce) {
    // The first run is the fixture's; the boot after it finds everything in place.
    auto second = qm::realnm::lay_baseline(nm);
    ASSERT_EQ(second.status, 0) << second;
    EXPECT_THAT(second.out, testing::HasSubstr("[+] Preserving existing vswitch0 configuration\n")) << second;
    const Counts c = count(second);
    std::cout << "baseline --auto, second run: " << c.calls << " calls, " << c.nmcli << " nmcli, " << c.listings
              << " listings\n";
    EXPECT_EQ(c.listings, 1u) << second;
}

TEST(BaselineListingsFirstRun, CountsOnAFreshHost) {
    if (auto why = qm::realnm::RealNm::unavailable()) GTEST_SKIP() << *why;
    qm::realnm::RealNm nm;
    ASSERT_EQ(nm.failure(), "");
    auto first = qm::realnm::lay_baseline(nm);
    ASSERT_EQ(first.status, 0) << first;
    const Counts c = count(first);
    std::cout << "baseline --auto, first run: " << c.calls << " calls, " << c.nmcli << " nmcli, " << c.listings
              << " listings\n";
    // The clean-up's listing, then one after the management network was made and one after the
    // internal control network was.
    EXPECT_EQ(c.listings, 3u) << first;
}

}  // namespace
