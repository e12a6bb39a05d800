/*
 * Exercises the profiling switches through BeforeRun and Cleanup with real files, sockets and HTTP
 * requests, and reads the outcome mostly from captured log messages. Endpoint tests call
 * WaitListening before they ask for the port, because the bind happens on another thread. The
 * default monitoring registry and the published variables belong to the process, so what a test
 * adds there it also removes or leaves for the others to see.
 */
#include "keelson/pprof/pprof.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "keelson/logp/capture.h"
#include "keelson/monitoring/registry.h"
#include "keelson/monitoring/vars.h"

namespace keelson::pprof {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(Pprof, NoFlagsDoNothing) {
  logp::Capture logs;
  auto p = BeforeRun(Options{});
  ASSERT_TRUE(p);
  (*p)->Cleanup();
  // With no option set BeforeRun returns before it makes a logger, and Cleanup finds nothing to
  // end.
  EXPECT_THAT(logs.Messages(), IsEmpty());
}

TEST(Pprof, VarsAreOneJSONObject) {
  PublishProcessVars();
  auto reg = monitoring::Default().GetOrNewRegistry("pprof_test");
  // The value holds a quote and a backslash, the characters that would break the JSON object if
  // written raw.
  monitoring::NewString(reg.get(), "text")->Set("a\"b\\c");
  monitoring::NewInt(reg.get(), "n")->Set(7);
  const std::string text = VarsText();
  EXPECT_THAT(text, StartsWith("{\n"));
  EXPECT_THAT(text, EndsWith("\n}\n"));
  // The comma is certain to follow, because the published variables such as memstats come after
  // the registry's values.
  EXPECT_THAT(text, HasSubstr("\"pprof_test.text\": \"a\\\"b\\\\c\",\n"));
  EXPECT_THAT(text, HasSubstr("\"pprof_test.n\": 7"));
  // The third argument turns exceptions off, so broken JSON shows up as a discarded document and
  // the text can be printed.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << text;
  EXPECT_EQ(doc["pprof_test.text"], "a\"b\\c");
  EXPECT_TRUE(doc["cmdline"].is_array());
  EXPECT_TRUE(doc["memstats"]["Alloc"].is_number());
  // The default registry outlives this test, so the values are taken out again.
  monitoring::Default().Remove("pprof_test");
}

TEST(Pprof, ProfileFilesAndFailures) {
  char tmpl[] = "/tmp/pprof_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  logp::Capture logs;
  Options o;
  o.cpuprofile = dir + "/cpu.prof";
  // The directory "missing" does not exist, so the heap profile fails at Cleanup while the CPU
  // profile next to it succeeds.
  o.memprofile = dir + "/missing/mem.prof";
  auto p = BeforeRun(o);
  ASSERT_TRUE(p) << p.error().Text();
  (*p)->Cleanup();
  EXPECT_TRUE(fs::exists(o.cpuprofile));
  EXPECT_EQ(fs::status(o.cpuprofile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Holds with and without libtcmalloc, because WriteHeapProfile opens the file before it asks for
  // a profile.
  EXPECT_THAT(logs.Messages(), Contains(StartsWith("Failed creating file " + o.memprofile + ": ")));
  EXPECT_THAT(logs.Messages(), Contains(StartsWith("Memory stats: In use: ")));

  Options bad;
  bad.cpuprofile = dir + "/missing/cpu.prof";
  // Unlike the heap profile's path, an unusable CPU profile path already fails the start.
  auto r = BeforeRun(bad);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("cannot create the CPU profile file"));
  fs::remove_all(dir);
}

TEST(Pprof, DebugEndpoint) {
  logp::Capture logs;
  Options o;
  o.httpprof = ":0";
  auto p = BeforeRun(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->WaitListening());
  httplib::Client cli("127.0.0.1", (*p)->DebugPort());
  auto vars = cli.Get("/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->status, 200);
  EXPECT_EQ(vars->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_THAT(index->body, HasSubstr("profile"));
  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("pprof_test"));
  EXPECT_EQ(cli.Get("/debug/pprof/nope")->status, 404);
  auto other = cli.Get("/other");
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found");
  (*p)->Cleanup();
  EXPECT_THAT(logs.Messages(), Contains("start pprof endpoint"));
  // The endpoint's thread logs this before it ends, and Cleanup joins that thread, so the message
  // is there by now.
  EXPECT_THAT(logs.Messages(), Contains("finished pprof endpoint: http: Server closed"));
}

TEST(Pprof, EndpointAddressInUse) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  // The system chose the port at the bind; getsockname fetches it so that the endpoint can be
  // pointed at the same one.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  logp::Capture logs;
  Options o;
  o.httpprof = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto p = BeforeRun(o);
  // A port in use does not fail the start: the bind's outcome appears in WaitListening and in the
  // log.
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->WaitListening());
  (*p)->Cleanup();
  ::close(s);
  EXPECT_THAT(logs.Messages(), Contains("finished pprof endpoint: listen tcp " + o.httpprof +
                                        ": bind: Address already in use"));
}

TEST(Pprof, NonLoopbackWarns) {
  logp::Capture logs;
  Options o;
  o.httpprof = "0.0.0.0:0";
  auto p = BeforeRun(o);
  ASSERT_TRUE(p);
  (*p)->WaitListening();
  (*p)->Cleanup();
  // BeforeRun logs the warning before it starts the thread, so it does not depend on the bind.
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("not a loopback address")));
}

}  // namespace
}  // namespace keelson::pprof
