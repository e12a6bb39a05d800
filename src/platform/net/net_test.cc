/*
 * Tests bind-address parsing and resolution, loopback recognition, and the datagram socket's batch
 * reads, deadlines and wake-up on close. The address tests are tables of inputs run through one
 * loop, with the input printed on failure. The datagram tests share a fixture that binds a
 * receiver on loopback and connects a sender to it, so real packets pass through the kernel.
 */
#include "platform/net/net.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ResolveBindAddress, Forms) {
  struct Case {
    std::string network;
    std::string address;
    std::string host;  // empty: refused with error
    int port = 0;
    std::string error;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:514", "127.0.0.1", 514, ""},
      {"udp", ":514", "0.0.0.0", 514, ""},
      {"udp", "127.0.0.1:", "127.0.0.1", 0, ""},
      {"udp6", "[::1]:9", "::1", 9, ""},
      {"udp", "localhost:7", "", 7, ""},  // whichever address the system gives first
      {"tcp", "127.0.0.1:abc", "", 0, "invalid port"},
      {"tcp", "127.0.0.1:99999", "", 0, "invalid port"},
      {"tcp", "127.0.0.1:123456789012345678901", "", 0, "invalid port"},
      {"tcp", "127.0.0.1", "", 0, "missing port in address"},
      {"udp4", "[::1]:9", "", 0, "address family does not match"},
      {"tcp", "no-such-host.invalid:1", "", 0, "no such host"},
  };
  for (const auto& c : cases) {
    // The split refuses what the text alone shows; names and families are
    // the resolution's.
    const bool text_error = c.error == "invalid port" || c.error == "missing port in address";
    // Splitting reads only the text, so "[::1]:9" with udp4 and the unknown host name both split
    // well here and fail only in ResolveBindAddress below.
    EXPECT_EQ(SplitBindAddress(c.address).has_value(), !text_error) << c.address;
    auto b = ResolveBindAddress(c.network, c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << c.address << ": " << b.error().Text();
      // The localhost row has neither host nor error: it must resolve, but its address may be IPv4
      // or IPv6, so only the port is compared.
      if (!c.host.empty()) {
        EXPECT_EQ(b->host, c.host) << c.address;
      }
      EXPECT_EQ(b->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(b) << c.address;
      EXPECT_THAT(b.error().Text(), HasSubstr(c.error)) << c.address;
    }
  }
  // A bad port is an error, never an exception.
  auto l = Listener::Listen("127.0.0.1:x1");
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Text(), HasSubstr("listen tcp 127.0.0.1:x1"));
}

TEST(IsLoopbackHost, OnlyAddressesOfThisMachine) {
  // "[0:0::1]" is another spelling of ::1, so comparing text with "::1" would not be enough.
  for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "127.255.1.2", "::1", "[::1]", "[0:0::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"127.0.0.1.example.com", "127.evil", "localhost.example", "10.0.0.1", "::2", "[::ffff:10.0.0.1]",
                         "", "[]", "kiv.example"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

// Port 0 lets the system pick a free port, so the sender can be dialled only after the receiver is
// bound and its address known.
class PacketConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = PacketConn::Listen("udp", "127.0.0.1:0");
    ASSERT_TRUE(c) << c.error().Text();
    conn = std::move(*c);
    auto s = DialSocket("udp", conn->Address(), 1s);
    ASSERT_TRUE(s);
    sender = *s;
  }
  std::unique_ptr<PacketConn> conn;
  ConnPtr sender;
};

TEST_F(PacketConnTest, BatchesTellRealLengthsAndSenders) {
  ASSERT_FALSE(sender->Write("one").err);
  ASSERT_FALSE(sender->Write(std::string(100, 'x')).err);
  ASSERT_FALSE(sender->Write("").err);
  // Four slots of 16 bytes each: the 100-byte datagram cannot fit its slot and must be cut, while
  // "one" and the empty one fit.
  std::vector<char> storage(4 * 16);
  std::vector<std::span<char>> bufs;
  for (int i = 0; i < 4; ++i) bufs.emplace_back(storage.data() + i * 16, 16);
  std::vector<PacketConn::Datagram> got(4);
  std::size_t total = 0;
  std::vector<std::string> texts;
  // A batch may return fewer than the three datagrams sent, so reading goes on until all have
  // arrived; texts are copied out because the next pass reuses the buffers.
  while (total < 3) {
    auto n = conn->ReadBatch(bufs, got, Clock::now() + 2s);
    ASSERT_TRUE(n) << n.error().Text();
    for (std::size_t i = 0; i < *n; ++i) {
      texts.emplace_back(bufs[i].data(), got[i].n);
      // total grows only after the inner loop, so total + i is the datagram's place over all
      // batches; place 1 is the long one, with n 16 and length 100.
      if (total + i == 1) {
        EXPECT_TRUE(got[i].Truncated());
        EXPECT_EQ(got[i].length, 100u);
      } else {
        EXPECT_FALSE(got[i].Truncated());
      }
      ASSERT_TRUE(got[i].from);
      EXPECT_EQ(got[i].from->String(), sender->LocalAddr()->String());
    }
    total += *n;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", std::string(16, 'x'), ""}));
}

TEST_F(PacketConnTest, DeadlinesAndCloseEndReads) {
  std::vector<char> buf(64);
  const auto t0 = Clock::now();
  auto r = conn->ReadFrom(buf, Clock::now() + 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_GE(Clock::now() - t0, 90ms);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    conn->Close();
  });
  const auto t1 = Clock::now();
  r = conn->ReadFrom(buf, Time{});  // no deadline: only Close ends it
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  EXPECT_LT(Clock::now() - t1, 2s);
  EXPECT_FALSE(conn->SetReadBuffer(0));
  auto got = conn->SetReadBuffer(1 << 20);
  ASSERT_TRUE(got);
  EXPECT_GT(*got, 0);
  // The size reported may be capped below the request but must not exceed it.
  EXPECT_LE(*got, 1 << 20);
}

}  // namespace
}  // namespace platform::net
