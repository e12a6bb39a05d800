/*
 * Wraps network clients in two ways that can be stacked: one passes the outcome of each connect
 * and publish to a backoff, the other holds several clients and, given a choice, switches to a
 * different one on each Connect. Neither resends a batch itself; the status goes back to the
 * caller. A failover client needs Connect before Publish, since Connect picks the active client.
 */
#include "keelson/outputs/clients.h"

#include <random>

#include "base/format.h"
#include "keelson/outputs/registry.h"

namespace keelson::outputs {

namespace {

const base::Error& ErrNoTest() {
  static const base::Error e("client doesn't support testing");
  return e;
}

void TestClient(Client& c, testing::Driver& d) {
  if (auto* t = dynamic_cast<testing::Testable*>(&c)) {
    t->Test(d);
    return;
  }
  d.Fatal("output", ErrNoTest());
}

std::optional<base::Error> ErrOf(const base::Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

int Draw(int n) {
  // An engine per thread needs no lock. n must be at least 1 for a valid range; 3 gives 0, 1 or 2.
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

}  // namespace

// done_ has to be declared before backoff_, as members are initialised in declaration order and
// backoff_ takes its token from done_.
backoffClient::backoffClient(std::shared_ptr<NetworkClient> client, common::backoff::Duration init,
                             common::backoff::Duration max, common::backoff::Sleeper sleeper)
    : client_(std::move(client)), backoff_(done_.get_token(), init, max, std::move(sleeper)) {}

backoffClient::~backoffClient() { done_.request_stop(); }

base::Status backoffClient::Connect() {
  auto st = client_->Connect();
  // ErrOf gives nullopt on success, so the backoff hears of both outcomes, and any wait comes
  // before the caller sees the status.
  common::backoff::WaitOnError(backoff_, ErrOf(st));
  return st;
}

base::Status backoffClient::Publish(publisher::Batch& batch) {
  auto st = client_->Publish(batch);
  common::backoff::WaitOnError(backoff_, ErrOf(st));
  return st;
}

base::Status backoffClient::Close() {
  auto st = client_->Close();
  done_.request_stop();
  return st;
}

std::string backoffClient::String() const { return "backoff(" + client_->String() + ")"; }

void backoffClient::Test(testing::Driver& d) { TestClient(*client_, d); }

std::shared_ptr<backoffClient> WithBackoff(std::shared_ptr<NetworkClient> client, common::backoff::Duration init,
                                           common::backoff::Duration max, common::backoff::Sleeper sleeper) {
  return std::make_shared<backoffClient>(std::move(client), init, max, std::move(sleeper));
}

failoverClient::failoverClient(std::vector<std::shared_ptr<NetworkClient>> clients) : clients_(std::move(clients)) {}

base::Status failoverClient::Connect() {
  const int n = static_cast<int>(clients_.size());
  if (n == 0) return base::Unexpected(ErrNoConnectionConfigured());
  // Only the worker thread moves the index; Close reads it from another.
  const int active = active_.load(std::memory_order_acquire);
  int next = 0;
  if (n == 1) {
    next = 0;
  } else if (n == 2 && active >= 0) {
    next = 1 - active;
  } else {
    // This ends because n is at least 2 here, so some index differs from active. With n 3 and
    // active 1, a drawn 1 is discarded and 0 or 2 is taken; a negative active matches no draw.
    do {
      next = Draw(n);
    } while (next == active);
  }
  // Stored before the attempt, so a failed connect also counts as a turn and the next Connect
  // moves on if there is another client.
  active_.store(next, std::memory_order_release);
  return clients_[static_cast<std::size_t>(next)]->Connect();
}

base::Status failoverClient::Publish(publisher::Batch& batch) {
  const int active = active_.load(std::memory_order_acquire);
  if (active < 0) {
    batch.Retry();
    return base::Unexpected(errNoActiveConnection());
  }
  return clients_[static_cast<std::size_t>(active)]->Publish(batch);
}

base::Status failoverClient::Close() {
  // Every client may hold a connection from an earlier turn as the active one.
  const int active = active_.load(std::memory_order_acquire);
  base::Status result = base::Unexpected(errNoActiveConnection());
  if (active >= 0) result = clients_[static_cast<std::size_t>(active)]->Close();
  for (int i = 0; i < static_cast<int>(clients_.size()); ++i) {
    // The other clients' statuses are dropped: the caller gets the active client's result, or
    // errNoActiveConnection if none was picked, although all are closed.
    if (i != active) (void)clients_[static_cast<std::size_t>(i)]->Close();
  }
  return result;
}

std::string failoverClient::String() const {
  std::string s = "failover(";
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    if (i > 0) s += ",";
    s += clients_[i]->String();
  }
  return s + ")";
}

void failoverClient::Test(testing::Driver& d) {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& c = *clients_[i];
    d.Run(base::Sprintf("Client %d", i), [&c](testing::Driver& sub) { TestClient(c, sub); });
  }
}

std::shared_ptr<failoverClient> NewFailoverClient(std::vector<std::shared_ptr<NetworkClient>> clients) {
  return std::make_shared<failoverClient>(std::move(clients));
}

}  // namespace keelson::outputs
