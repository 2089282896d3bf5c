#include "platform/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/udp.h"

namespace lumo::platform {
namespace {

TEST(Event, ManualResetStaysSetUntilReset) {
    Event e;
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Set();
    EXPECT_TRUE(e.IsSet());
    EXPECT_EQ(WaitAny({&e}, {}, 0), 0);
    EXPECT_EQ(WaitAny({&e}, {}, 0), 0);  // a wait does not consume it
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    EXPECT_EQ(WaitAny({&e}, {}, 10), kWaitTimeout);
}

TEST(Event, WaitReportsTheFirstReadyOfEventsAndDescriptors) {
    Event a, b;
    UdpSocket s = UdpSocket::Bind(kLoopback, 0);
    ASSERT_TRUE(s.valid());
    b.Set();
    EXPECT_EQ(WaitAny({&a, &b}, {s.fd()}, 0), 1);
    b.Reset();
    UdpSocket sender = UdpSocket::Bind(kLoopback, 0);
    uint8_t byte = 1;
    ASSERT_TRUE(sender.SendTo(&byte, 1, {kLoopback, s.LocalPort()}));
    EXPECT_EQ(WaitAny({&a, &b}, {s.fd()}, 1000), 2);
}

TEST(Event, SetFromAnotherThreadWakesAWaiter) {
    Event e;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.Set();
    });
    EXPECT_EQ(WaitAny({&e}, {}, kWaitForever), 0);
    t.join();
}

TEST(Clock, MonotonicMillisecondsAndWrapSafeDifferences) {
    uint32_t a = SystemClock::Instance().NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    uint32_t b = SystemClock::Instance().NowMs();
    EXPECT_GE(b - a, 14u);
    uint32_t before_wrap = 0xFFFFFFF0u, after_wrap = 0x10u;
    EXPECT_EQ(after_wrap - before_wrap, 0x20u);
}

TEST(Udp, TruncatedDatagramIsReportedWithItsLength) {
    UdpSocket r = UdpSocket::Bind(kLoopback, 0), s = UdpSocket::Bind(kLoopback, 0);
    std::vector<uint8_t> big(9000, 7);
    ASSERT_TRUE(s.SendTo(big.data(), big.size(), {kLoopback, r.LocalPort()}));
    uint8_t buf[8192];
    Endpoint from;
    bool truncated = false;
    int err = 0;
    ASSERT_EQ(WaitAny({}, {r.fd()}, 1000), 0);
    EXPECT_EQ(r.RecvFrom(buf, sizeof buf, from, &truncated, &err), 9000);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(from.port, s.LocalPort());
    EXPECT_EQ(from.ip, kLoopback);
}

}  // namespace
}  // namespace lumo::platform
