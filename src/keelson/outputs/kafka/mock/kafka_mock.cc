// A mock Kafka cluster for tests: 3 brokers, topic "t" of 4 partitions. It
// prints its bootstrap address on the first line, then reads commands, one
// per line, answering "ok" or "error: ...":
//   err <count> <code>...   the next produce requests fail with the codes
//   down <broker id> / up <broker id>
// End of input stops it.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int partitions = argc > 1 ? std::atoi(argv[1]) : 4;
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof(errstr));
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka_mock: %s\n", errstr);
    return 1;
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 3);
  if (mc == nullptr || rd_kafka_mock_topic_create(mc, "t", partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::fprintf(stderr, "kafka_mock: cannot create the cluster\n");
    return 1;
  }
  std::cout << rd_kafka_mock_cluster_bootstraps(mc) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "err") {
      std::size_t n = 0;
      in >> n;
      std::vector<rd_kafka_resp_err_t> codes;
      int c;
      while (in >> c) codes.push_back(static_cast<rd_kafka_resp_err_t>(c));
      if (codes.size() != n || n == 0) {
        std::cout << "error: want <count> codes" << std::endl;
        continue;
      }
      rd_kafka_mock_push_request_errors_array(mc, 0 /* Produce */, n, codes.data());
    } else if (cmd == "down" || cmd == "up") {
      int id = 0;
      in >> id;
      auto err = cmd == "down" ? rd_kafka_mock_broker_set_down(mc, id) : rd_kafka_mock_broker_set_up(mc, id);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        std::cout << "error: " << rd_kafka_err2str(err) << std::endl;
        continue;
      }
    } else if (cmd.empty()) {
      continue;
    } else {
      std::cout << "error: unknown command " << cmd << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return 0;
}
