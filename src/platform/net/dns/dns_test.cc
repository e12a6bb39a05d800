/*
 * Checks the DNS client first on messages built byte by byte and then over UDP against a child
 * process. The helpers turn an encoded query into a reply by patching its header and appending
 * answer records, so the malformed cases start from known offsets in a good message. The decoder,
 * the reply check and the configuration parser run without a network; the last test needs the fake
 * peer.
 */
#include "platform/net/dns/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/net/dns/testing.h"
#include "platform/net/net.h"

namespace platform::net::dns {
namespace {

using namespace std::chrono_literals;

// A reply to the PTR query id for name: header, question, then answers.
std::string reply(std::uint16_t id, std::string_view name, std::uint8_t rcode, std::string answers = "",
                  int ancount = 0) {
  // The header takes bytes 0 to 11, so the flags and counts can be patched in place while the
  // question behind them stays as encoded.
  std::string q = *EncodeQuery(id, name, kTypePTR);
  // 0x81 is the response bit plus recursion desired; the next byte holds recursion available and
  // the rcode in its low four bits.
  q[2] = static_cast<char>(0x81);
  q[3] = static_cast<char>(0x80 | rcode);
  // Only the low byte of the answer count is written, so ancount must stay below 256. It is not
  // derived from answers, which lets a test make the two disagree.
  q[7] = static_cast<char>(ancount);
  return q + answers;
}

// A PTR answer whose owner points at the question name (offset 12).
std::string ptrAnswer(std::string_view target, std::uint32_t ttl) {
  // Writes each label behind its length: "h.example" becomes 1 'h' 7 "example" and the closing 0,
  // 11 bytes in all. A trailing dot gives the same bytes, since the loop ends at the end of the
  // text.
  std::string rdata;
  for (std::size_t s = 0; s < target.size();) {
    std::size_t d = target.find('.', s);
    if (d == std::string_view::npos) d = target.size();
    rdata.push_back(static_cast<char>(d - s));
    rdata.append(target.substr(s, d - s));
    s = d + 1;
  }
  rdata.push_back('\0');
  // The pointer 0xC00C, type 12 and class 1, then the TTL with its high byte first: 300 goes out
  // as 00 00 01 2C.
  std::string a = {'\xc0', '\x0c', 0, 12, 0, 1};
  for (int sh = 24; sh >= 0; sh -= 8) a.push_back(static_cast<char>(ttl >> sh));
  a.push_back(static_cast<char>(rdata.size() >> 8));
  a.push_back(static_cast<char>(rdata.size()));
  return a + rdata;
}

TEST(DNSClient, ReverseNames) {
  EXPECT_EQ(*ReverseAddr("1.2.3.4"), "4.3.2.1.in-addr.arpa.");
  EXPECT_EQ(*ReverseAddr("::ffff:1.2.3.4"), "4.3.2.1.in-addr.arpa.");
  EXPECT_EQ(*ReverseAddr("2001:db8::1"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  EXPECT_EQ(ReverseAddr("h.example").error().Text(), "unrecognized address: h.example");
  EXPECT_FALSE(ReverseAddr("1.2.3.4 "));
}

TEST(DNSClient, QueryAndReplyRoundTrip) {
  const std::string q = *EncodeQuery(0xBEEF, "4.3.2.1.in-addr.arpa", kTypePTR);
  // Id, flags with only recursion desired, one question, and zero for the other three counts.
  EXPECT_EQ(q.substr(0, 12), std::string("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_FALSE(IsReplyTo(q, 0xBEEF, "4.3.2.1.in-addr.arpa.", kTypePTR)) << "a query is no reply";

  const std::string r = reply(0xBEEF, "4.3.2.1.in-addr.arpa.", 0, ptrAnswer("h.example", 300), 1);
  EXPECT_TRUE(IsReplyTo(r, 0xBEEF, "4.3.2.1.IN-ADDR.arpa.", kTypePTR));
  // Each refusal changes one thing: the id, the name, the type, and last a length of 11, one byte
  // short of a header.
  EXPECT_FALSE(IsReplyTo(r, 0xBEEE, "4.3.2.1.in-addr.arpa.", kTypePTR));
  EXPECT_FALSE(IsReplyTo(r, 0xBEEF, "5.3.2.1.in-addr.arpa.", kTypePTR));
  EXPECT_FALSE(IsReplyTo(r, 0xBEEF, "4.3.2.1.in-addr.arpa.", 1));
  EXPECT_FALSE(IsReplyTo(r.substr(0, 11), 0xBEEF, "4.3.2.1.in-addr.arpa.", kTypePTR));

  auto m = DecodeMessage(r);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->id, 0xBEEF);
  EXPECT_TRUE(m->response);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "4.3.2.1.in-addr.arpa.");
  EXPECT_EQ(m->answers[0].target, "h.example.");
  EXPECT_EQ(m->answers[0].ttl, 300u);
  EXPECT_EQ(DecodeMessage(reply(1, "x.", 3))->rcode, 3);
}

TEST(DNSClient, MalformedRepliesFailCleanly) {
  const std::string good = reply(7, "4.3.2.1.in-addr.arpa.", 0, ptrAnswer("h.example", 300), 1);
  // Every cut of a good reply fails without reading past it.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(DecodeMessage(good.substr(0, n))) << n;

  // The answer's owner name (at offset 19) points at itself.
  std::string selfPointer = reply(7, "x.", 0, std::string("\xc0\x13", 2) + std::string(10, '\0'), 1);
  // The header (12), the name "x." (3) and type with class (4) put the owner name at 19, or 0x13.
  // Following that pointer leads back to it, so the decoder has to give up with an error instead
  // of looping.
  auto m = DecodeMessage(selfPointer);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), ::testing::HasSubstr("compression pointer"));

  // Bytes 6 and 7 are the answer count, here 65535 in a message of 19 bytes.
  std::string counts = reply(7, "x.", 0);
  counts[6] = '\xff';
  counts[7] = '\xff';
  EXPECT_THAT(DecodeMessage(counts).error().Text(), ::testing::HasSubstr("counts larger than the message"));

  // A name over 255 bytes made of labels of 63.
  std::string longName = std::string("\x12\x34\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // Each label takes 64 bytes with its length, so five make 320, though no single label breaks the
  // limit of 63.
  for (int i = 0; i < 5; ++i) longName += '\x3f' + std::string(63, 'a');
  longName += std::string("\x00\x00\x0c\x00\x01", 5);
  EXPECT_THAT(DecodeMessage(longName).error().Text(), ::testing::HasSubstr("name too long"));

  // Record data shorter than the name it holds.
  std::string shortData = good;
  // The record data is the last 11 bytes and its length the two before them, so this index hits
  // the low byte and turns 11 into 10.
  shortData[shortData.size() - 11 - 1] -= 1;  // rdlength low byte
  EXPECT_FALSE(DecodeMessage(shortData));
}

TEST(DNSClient, ResolvConf) {
  // Covers leading blanks, a tab as separator, a trailing comment, and a "nameserver" without an
  // address, which yields no entry.
  EXPECT_THAT(ParseResolvConf("# comment\nnameserver 192.0.2.53\nsearch x\n nameserver\t2001:db8::1 ; v6\n"
                              "nameserver\noptions ndots:2\n"),
              ::testing::ElementsAre("192.0.2.53:53", "[2001:db8::1]:53"));
  EXPECT_TRUE(ParseResolvConf("").empty());
  EXPECT_FALSE(ReadResolvConf("/nonexistent/resolv.conf"));
}

TEST(DNSClient, ExchangeWithTheFake) {
  auto fake = testing::Peer::Fake();
  // The port stays 0 if the fake did not report one in time, so this separates a failed start from
  // a failed query.
  ASSERT_GT(fake->Port(), 0);
  auto ex = Query(fake->Address(), "4.3.2.1.in-addr.arpa.", kTypePTR, 2s);
  ASSERT_TRUE(ex) << ex.error().Text();
  ASSERT_EQ(ex->reply.answers.size(), 1u);
  EXPECT_EQ(ex->reply.answers[0].target, "h.example.");
  EXPECT_GT(ex->rtt.count(), 0);
  // Replies with a wrong ID, a wrong question or from another port are
  // passed over for the real one.
  ex = Query(fake->Address(), "8.8.8.8.in-addr.arpa.", kTypePTR, 2s);
  ASSERT_TRUE(ex) << ex.error().Text();
  EXPECT_EQ(ex->reply.answers.at(0).target, "noise.example.");

  auto silent = testing::Peer::Fake(true);
  const auto start = std::chrono::steady_clock::now();
  ex = Query(silent->Address(), "4.3.2.1.in-addr.arpa.", kTypePTR, 200ms);
  ASSERT_FALSE(ex);
  EXPECT_TRUE(platform::net::IsTimeout(ex.error())) << ex.error().Text();
  // The bound is ten times the 200 ms timeout, leaving room for a slow machine while still
  // catching a wait that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace platform::net::dns
