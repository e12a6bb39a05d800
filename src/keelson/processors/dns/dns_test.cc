/*
 * Exercises the dns processor, its cache and its resolver against a local dnsmasq, a fake server
 * that answers and a fake one that stays silent. Tests of the whole processor go through make,
 * which feeds settings text to NewWithOptions; the others build QuellinResolver or PTRLookupCache
 * directly with a registry of their own, so their counters start from zero. Cache expiry is tested
 * by moving FakeClock, not by sleeping, though query time-outs still run in real time.
 */
#include "keelson/processors/dns/dns.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "keelson/common/config.h"
#include "keelson/logp/capture.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"
#include "platform/net/dns/dns.h"
#include "platform/net/dns/testing.h"

namespace keelson::processors::dns {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Peer = platform::net::dns::testing::Peer;

// A clock the test moves.
struct FakeClock {
  // Shared, so the callbacks from Fn and copies of the struct see the same Advance, and a callback
  // may outlive the struct. Starts at 1000 s.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  Clock Fn() const {
    return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

// -1 when the name is missing or is not an Int, which keeps a wrong path apart from a counter
// still at 0.
std::int64_t counter(std::string_view name) {
  auto v = std::dynamic_pointer_cast<monitoring::Int>(monitoring::Default().Get(name));
  return v ? v->Get() : -1;
}

// Names a metric of the processor numbered last: with id 7, cache.hits becomes
// processor.dns.7.cache.hits. Making another processor first would shift the name to that one.
std::string reg(std::string_view rest) { return base::Sprintf("processor.dns.%d.%s", LastInstanceID(), rest); }

base::Result<ProcessorPtr> make(const std::string& settings, Options opts = {}) {
  return NewWithOptions(*common::NewConfigFrom(settings), opts);
}

// Entries are quoted because addresses contain colons: two of them give ["a:1", "b:2"]. Before the
// first entry out holds just the bracket, size 1, hence the comma test.
std::string servers(std::initializer_list<std::string> addrs) {
  std::string out = "[";
  for (const auto& a : addrs) out += (out.size() > 1 ? ", \"" : "\"") + a + "\"";
  return out + "]";
}

// A loopback port free for both UDP and TCP: dnsmasq listens on both.
int freeUDPPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and the kernel picks the TCP port; getsockname then puts that port
    // in a, and the UDP bind tries the same one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool both = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(udp);
    ::close(tcp);
    if (both) return ntohs(a.sin_port);
  }
  return 0;
}

TEST(DNSProcessor, ConstructionErrors) {
  // An empty file in place of the system's resolver configuration, so that the case without name
  // servers does not depend on the machine.
  const std::string empty = ::testing::TempDir() + "empty-resolv.conf";
  std::ofstream(empty).close();
  struct Case {
    std::string settings;
    std::string want;
  };
  // Each case breaks one rule and keeps the rest valid. With capacity.initial 5 and capacity.max 2
  // the maximum is above 0, so validation gets as far as comparing the two. The bare IPv6 address
  // fails to split, fails again with :53 added, and the first error is the one reported.
  const Case cases[] = {
      {"{type: forward, nameservers: [127.0.0.1]}",
       "invalid dns lookup type 'forward' specified in config (valid values are: reverse)"},
      {"{type: reverse, action: merge, nameservers: [127.0.0.1]}", "invalid dns field action value 'merge'"},
      {"{type: reverse, nameservers: [127.0.0.1], cacheconfig: {failure_cache: {ttl: 0}}}",
       "failure_cache.ttl must be > 0"},
      {"{type: reverse, nameservers: [127.0.0.1], cacheconfig: {success_cache: {capacity.initial: 5, "
       "capacity.max: 2}}}",
       "success_cache.capacity.max must be >= success_cache.capacity.initial"},
      {"{type: reverse, nameservers: [127.0.0.1], fields: {a: 5}}",
       "target field for dns lookup of a must be a string but got"},
      {"{type: reverse}", "no dns servers configured"},
      {"{type: reverse, nameservers: ['2001:db8::1']}", "address 2001:db8::1: too many colons in address"},
  };
  for (const Case& c : cases) {
    auto p = make(c.settings, Options{.resolv_conf = empty});
    ASSERT_FALSE(p) << c.settings;
    EXPECT_THAT(p.error().Text(), HasSubstr(c.want)) << c.settings;
  }
  EXPECT_TRUE(make("{type: forward}", Options{}).error().Text().starts_with("fail to unpack the dns configuration: "));

  // Top-level cache sections are not cache settings.
  EXPECT_TRUE(make("{type: REVERSE, action: Replace, nameservers: [127.0.0.1], failure_cache: {ttl: 0}}"));
  auto p = make("{type: REVERSE, nameservers: ['192.0.2.53', '[2001:db8::1]'], fields: {source: {ip: source.domain}}}");
  ASSERT_TRUE(p) << p.error().Text();
  // Shows what construction has changed: type in lower case, :53 added to both servers, the nested
  // fields map flattened to a dotted source, and the defaults of 500 ms and append filled in.
  EXPECT_EQ((*p)->String(),
            "dns=[timeout=500ms, nameservers=[192.0.2.53:53,[2001:db8::1]:53], action=append, type=reverse, "
            "fields=[map[source.ip:source.domain]]]");
}

TEST(DNSProcessor, AgainstDnsmasq) {
  const int port = freeUDPPort();
  auto dnsmasq = Peer::Dnsmasq(port);
  // Wait until it answers.
  bool up = false;
  // At most 100 rounds, each up to 100 ms of query plus 20 ms of sleep, so about 12 s before the
  // test gives up.
  for (int i = 0; i < 100 && !up; ++i) {
    up = bool(platform::net::dns::Query(dnsmasq->Address(), "4.3.2.1.in-addr.arpa.", 12, 100ms));
    // Refused at once while it is not listening yet.
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << "dnsmasq did not answer on " << dnsmasq->Address();

  logp::Capture capture;
  const auto logged = [&capture] {
    std::string all;
    for (const auto& m : capture.Messages()) all += m + "\n";
    return all;
  };
  auto p = make("{type: reverse, nameservers: " + servers({dnsmasq->Address()}) +
                ", fields: {source.ip: source.domain, destination.ip: destination.domain}, tag_on_failure: [dns_fail]}");
  ASSERT_TRUE(p) << p.error().Text();
  drift::Event e;
  ASSERT_TRUE(e.PutValue("source.ip", "1.2.3.4"));
  (*p)->Run(&e);
  EXPECT_EQ(*e.GetValue("source.domain"), base::Value("h.example"));
  // destination.ip is configured but absent from this event, and that is no failure.
  EXPECT_FALSE(e.GetValue("tags"));

  // Two failing pairs tag once; dnsmasq refuses what it does not hold.
  drift::Event f;
  ASSERT_TRUE(f.PutValue("source.ip", "9.9.9.9"));
  ASSERT_TRUE(f.PutValue("destination.ip", "9.9.9.8"));
  (*p)->Run(&f);
  EXPECT_EQ(*f.GetValue("tags"), base::Value::List({"dns_fail"}));
  EXPECT_FALSE(f.GetValue("source.domain"));
  const std::string refused = "dns: nameserver " + dnsmasq->Address() + " returned REFUSED";
  EXPECT_THAT(logged(), HasSubstr("DNS processor failed: reverse lookup of source.ip value '9.9.9.9' failed: " +
                                        refused));
  // Read after f has been run, so that g, which holds one address already in the failure cache,
  // adds exactly one hit.
  const auto hits = counter(reg("cache.hits"));
  drift::Event g;
  ASSERT_TRUE(g.PutValue("source.ip", "9.9.9.9"));
  (*p)->Run(&g);
  EXPECT_THAT(logged(), HasSubstr(refused + " (from failure cache)"));
  EXPECT_EQ(counter(reg("cache.hits")), hits + 1);
  EXPECT_EQ(*g.GetValue("tags"), base::Value::List({"dns_fail"}));
}

TEST(DNSProcessor, ResolverAgainstTheFake) {
  auto fake = Peer::Fake();
  auto silent = Peer::Fake(true);
  ASSERT_GT(fake->Port(), 0);
  ASSERT_GT(silent->Port(), 0);
  FakeClock clock;
  auto registry = monitoring::NewRegistry();
  // The silent server comes first, so each look-up that reaches the servers waits out the 200 ms
  // there before the fake answers.
  std::vector<std::string> list{silent->Address(), fake->Address()};
  auto q = QuellinResolver::New(registry, 200ms, list);
  ASSERT_TRUE(q) << q.error().Text();
  auto cache = PTRLookupCache::New(*registry->NewRegistry("cache"), CacheConfig{}, std::move(*q), clock.Fn());
  ASSERT_TRUE(cache);
  PTRLookupCache& c = **cache;

  // A silent first server, then a good one: both on 127.0.0.1, so one set
  // of statistics with one failure and one success.
  auto h = c.LookupPTR("1.2.3.4");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->host, "h.example");
  EXPECT_EQ(h->ttl, 300u);
  auto success = std::dynamic_pointer_cast<monitoring::Int>(registry->Get("127_0_0_1.success"));
  auto failure = std::dynamic_pointer_cast<monitoring::Int>(registry->Get("127_0_0_1.failure"));
  ASSERT_TRUE(success && failure);
  EXPECT_EQ(success->Get(), 1);
  EXPECT_EQ(failure->Get(), 1);
  EXPECT_TRUE(registry->Get("127_0_0_1.response.ptr"));

  clock.Advance(1500ms);
  h = c.LookupPTR("1.2.3.4");
  ASSERT_TRUE(h);
  // 300 s less 1.5 s leaves 298.5 s, cut to whole seconds.
  EXPECT_EQ(h->ttl, 298u);
  EXPECT_EQ(std::dynamic_pointer_cast<monitoring::Int>(registry->Get("cache.hits"))->Get(), 1);

  // TTL 0 is valid at its instant only.
  ASSERT_TRUE(c.LookupPTR("5.5.5.5"));
  // With TTL 0 the expiry equals the instant of the look-up, so one nanosecond is enough to make
  // the entry stale.
  clock.Advance(1ns);
  const auto misses = std::dynamic_pointer_cast<monitoring::Int>(registry->Get("cache.misses"));
  const auto before = misses->Get();
  ASSERT_TRUE(c.LookupPTR("5.5.5.5"));
  EXPECT_EQ(misses->Get(), before + 1);

  // Noise is passed over; other record types before the PTR are skipped.
  EXPECT_EQ(c.LookupPTR("8.8.8.8")->host, "noise.example");
  EXPECT_EQ(c.LookupPTR("9.9.9.9")->host, "second.example");

  struct Failure {
    const char* ip;
    std::string want;
  };
  // The texts name the fake although the silent server failed first, because a later reply
  // overrides an earlier time-out. Code 12 has no mnemonic and falls back to its number; not-an-ip
  // fails before a server is asked, yet is cached like the rest.
  const Failure failures[] = {
      {"3.3.3.3", "dns: nameserver " + fake->Address() + " returned NXDOMAIN"},
      {"6.6.6.6", "dns: no PTR record was found in the response"},
      {"7.7.7.7", "dns: nameserver " + fake->Address() + " returned YXRRSET"},
      {"2.2.2.2", "dns: nameserver " + fake->Address() + " returned response code 12"},
      {"not-an-ip", "unrecognized address: not-an-ip"},
  };
  for (const Failure& f : failures) {
    auto r = c.LookupPTR(f.ip);
    ASSERT_FALSE(r) << f.ip;
    EXPECT_EQ(r.error().Text(), f.want);
    r = c.LookupPTR(f.ip);
    EXPECT_EQ(r.error().Text(), f.want + " (from failure cache)");
  }
  // After the failure TTL the address is asked again.
  clock.Advance(61s);
  // 61 s is past the default failure TTL of 60 s; the text without the suffix shows a fresh query.
  EXPECT_EQ(c.LookupPTR("3.3.3.3").error().Text(), "dns: nameserver " + fake->Address() + " returned NXDOMAIN");
}

TEST(DNSProcessor, AnAnswerEndsTheRound) {
  auto fake = Peer::Fake();
  auto silent = Peer::Fake(true);
  ASSERT_GT(fake->Port(), 0);
  auto registry = monitoring::NewRegistry();
  // A reply code is an answer: the silent second server is never asked
  // (it would count a failure after its time-out).
  std::vector<std::string> list{fake->Address(), silent->Address()};
  // The time-out of 2 s is set above the 1 s limit checked below, so that waiting for the silent
  // server would break the limit.
  auto q = QuellinResolver::New(registry, 2s, list);
  ASSERT_TRUE(q);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*q)->LookupPTR("3.3.3.3").error().Text(), "dns: nameserver " + fake->Address() + " returned NXDOMAIN");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // NXDOMAIN counts as a success, since the statistics tell whether the server replied, not
  // whether a name was found.
  EXPECT_EQ(std::dynamic_pointer_cast<monitoring::Int>(registry->Get("127_0_0_1.success"))->Get(), 1);
  EXPECT_EQ(std::dynamic_pointer_cast<monitoring::Int>(registry->Get("127_0_0_1.failure"))->Get(), 0);
}

TEST(DNSProcessor, SuccessCacheEvictsAtItsBound) {
  struct fixed final : PTRResolver {
    int calls = 0;
    base::Result<PTR> LookupPTR(std::string_view ip) override {
      ++calls;
      return PTR{"h-" + std::string(ip), 300};
    }
  };
  auto inner = std::make_unique<fixed>();
  // Kept to read calls later: the cache takes ownership of the resolver, and c keeps it alive to
  // the end of the test.
  fixed* r = inner.get();
  CacheConfig conf;
  // Lowered too, since the default of 1000 above a maximum of 1 would fail validation.
  conf.success_cache.initial_capacity = 1;
  conf.success_cache.max_capacity = 1;
  auto registry = monitoring::NewRegistry();
  auto c = PTRLookupCache::New(*registry, conf, std::move(inner));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->LookupPTR("a"));
  ASSERT_TRUE((*c)->LookupPTR("b"));
  ASSERT_TRUE((*c)->LookupPTR("a"));
  // a is a miss, b is a miss that pushes a out, and a is a miss again: three calls. The TTL of 300
  // s rules out expiry as the cause.
  EXPECT_EQ(r->calls, 3);
}

TEST(DNSProcessor, AppendAndReplace) {
  auto fake = Peer::Fake();
  ASSERT_GT(fake->Port(), 0);
  const std::string common = ", nameservers: " + servers({fake->Address()}) + ", fields: {ip: name}}";
  auto append = make("{type: reverse" + common);
  auto replace = make("{type: reverse, action: replace" + common);
  ASSERT_TRUE(append && replace);

  drift::Event e;
  ASSERT_TRUE(e.PutValue("ip", "1.2.3.4"));
  ASSERT_TRUE(e.PutValue("name", "old"));
  (*append)->Run(&e);
  EXPECT_EQ(*e.GetValue("name"), base::Value::List({"old", "h.example"}));
  (*append)->Run(&e);
  EXPECT_EQ(*e.GetValue("name"), base::Value::List({"old", "h.example", "h.example"}));
  (*replace)->Run(&e);
  EXPECT_EQ(*e.GetValue("name"), base::Value("h.example"));

  // A list where a text was taken would nest past the bound: the text
  // stays, and the field's failure tags the event.
  std::string deep = "k";
  // 511 additions to the first k give a path of 512 keys. A text fits at that depth, while a list
  // there is refused.
  for (int i = 1; i < 512; ++i) deep += ".k";
  auto deepAppend = make("{type: reverse, tag_on_failure: [failed], nameservers: " + servers({fake->Address()}) +
                         ", fields: {ip: '" + deep + "'}}");
  ASSERT_TRUE(deepAppend) << deepAppend.error().Text();
  drift::Event d;
  ASSERT_TRUE(d.PutValue("ip", "1.2.3.4"));
  ASSERT_TRUE(d.PutValue(deep, "old"));
  (*deepAppend)->Run(&d);
  EXPECT_EQ(*d.GetValue(deep), base::Value("old"));
  EXPECT_EQ(*d.GetValue("tags"), base::Value::List({"failed"}));

  // Non-string sources are left alone without a tag.
  for (base::Value v : {base::Value(5), base::Value::List({"1.2.3.4"})}) {
    drift::Event n;
    ASSERT_TRUE(n.PutValue("ip", v));
    (*append)->Run(&n);
    EXPECT_FALSE(n.GetValue("name"));
    EXPECT_FALSE(n.GetValue("tags"));
  }
}

}  // namespace
}  // namespace keelson::processors::dns
