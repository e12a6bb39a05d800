#include "agentkit/config/config.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace agentkit::config {
namespace {

TEST(ApplyLoggingMask, MasksCredentialKeysAtEveryLevel) {
  using base::Value;
  using base::ValueMap;
  struct Case {
    Value in;
    const char* want;  // %v of the masked value
  } cases[] = {
      {Value(ValueMap{{"Password", "s3cret"},
                      {"hosts", Value::List({"a:9092", "b:9092"})},
                      {"nested", Value(ValueMap{{"url", "http://u:p@x"}, {"topic", "t"}})},
                      {"user", "bob"}}),
       "map[Password:xxxxx hosts:[xxxxx xxxxx] nested:map[topic:t url:xxxxx] user:bob]"},
      // A masked key hides a whole sub-map; lists of maps are masked inside.
      {Value(ValueMap{{"Proxy-Authorization", Value(ValueMap{{"a", 1}})},
                      {"items", Value::List({Value(ValueMap{{"PASS", 1}, {"n", 2}}), "host"})}}),
       "map[Proxy-Authorization:xxxxx items:[map[PASS:xxxxx n:2] host]]"},
      // Names by their words, as a configuration's log rendering reads them;
      // librdkafka's dotted names as paths.
      {Value(ValueMap{{"password_file", "p"},
                      {"token", "t"},
                      {"hostname", "h"},
                      {"sasl.password", "s"},
                      {"ssl.key.location", "/k.pem"},
                      {"tokenizer", "%{a}"},
                      {"key", "k"}}),
       "map[hostname:h key:k password_file:xxxxx sasl.password:xxxxx ssl.key.location:/k.pem token:xxxxx "
       "tokenizer:%{a}]"},
      {Value("password"), "password"},
  };
  for (auto& c : cases) {
    ApplyLoggingMask(c.in);
    EXPECT_EQ(base::ToText(c.in), c.want);
  }
}

TEST(ApplyLoggingMask, LeavesAListSharedWithAnotherValueAlone) {
  base::Value hosts = base::Value::List({"a", "b"});
  base::Value m(base::ValueMap{{"hosts", hosts}});
  ApplyLoggingMask(m);
  EXPECT_EQ(base::ToText(m), "map[hosts:[xxxxx xxxxx]]");
  EXPECT_EQ(base::ToText(hosts), "[a b]");
}

}  // namespace
}  // namespace agentkit::config
