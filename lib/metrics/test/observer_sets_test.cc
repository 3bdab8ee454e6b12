/*
 * Checks the rules of the observer sets that the metrics classes inherit: no duplicates, no null
 * entries, order by address and shared ownership. Thin subclasses of the no-op metrics open the
 * sets to the tests, which compare their contents directly. Ownership is watched through observers
 * that write their name to a log when destroyed, so both the moment and the order of release can
 * be seen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "null_metrics.h"

namespace velto::remote {
namespace {

// The using-declarations make the inherited sets public here, so tests can look at them without
// sending events.
class ExposedClientMetrics : public NullClientMetrics {
 public:
  using ClientMetrics::hostObservers;
  using ClientMetrics::observers;
};

class ExposedHostMetrics : public NullHostMetrics {
 public:
  using HostMetrics::observers;
};

// Notes its own destruction, so tests can see when the last share goes.
template <typename Observer, typename Record>
class TracedObserver : public Observer {
 public:
  // The log is borrowed, not owned, and is written to during destruction. It must outlive every
  // observer, which is why the tests declare it first.
  TracedObserver(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~TracedObserver() override { log_->push_back(name_); }
  void observe(const Record&) override {}

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

using TracedClientObserver = TracedObserver<ClientFrameStatsObserver, ClientFrameMetrics>;
using TracedHostObserver = TracedObserver<HostFrameStatsObserver, HostFrameMetrics>;

TEST(ObserverSets, AnObserverAddedTwiceIsHeldOnce) {
  std::vector<std::string> log;
  ExposedClientMetrics metrics;
  auto observer = std::make_shared<TracedClientObserver>(&log, "a");
  metrics.addObserver(observer);
  metrics.addObserver(observer);
  ASSERT_EQ(metrics.observers.size(), 1u);
  // Identity is the observer's address, so two shared pointers to one object count as one entry.
  EXPECT_EQ(metrics.observers.begin()->get(), observer.get());
}

TEST(ObserverSets, RemovingAnAbsentObserverChangesNothing) {
  std::vector<std::string> log;
  ExposedHostMetrics metrics;
  auto kept = std::make_shared<TracedHostObserver>(&log, "kept");
  auto stranger = std::make_shared<TracedHostObserver>(&log, "stranger");
  metrics.addObserver(kept);
  // This observer was never registered; the call must neither fail nor disturb the other entry.
  metrics.removeObserver(stranger);
  ASSERT_EQ(metrics.observers.size(), 1u);
  EXPECT_EQ(metrics.observers.begin()->get(), kept.get());

  metrics.removeObserver(kept);
  EXPECT_TRUE(metrics.observers.empty());
}

TEST(ObserverSets, AnEmptyPointerIsIgnored) {
  ExposedClientMetrics client;
  client.addObserver(nullptr);
  // Both sets of the client metrics are tried, as each has its own add method.
  client.addHostObserver(nullptr);
  EXPECT_TRUE(client.observers.empty());
  EXPECT_TRUE(client.hostObservers.empty());

  ExposedHostMetrics host;
  host.addObserver(nullptr);
  EXPECT_TRUE(host.observers.empty());
}

TEST(ObserverSets, AreOrderedByAddressNotByRegistration) {
  std::vector<std::string> log;
  std::vector<std::shared_ptr<TracedHostObserver>> made;
  // All eight stay alive in `made`, so their addresses are distinct and none can be reused during
  // the test.
  for (int i = 0; i < 8; ++i) made.push_back(std::make_shared<TracedHostObserver>(&log, std::to_string(i)));

  ExposedHostMetrics metrics;
  // Register in descending address order; the set must still ascend.
  auto byAddressDown = made;
  std::sort(byAddressDown.begin(), byAddressDown.end(),
            [](const auto& a, const auto& b) { return a.get() > b.get(); });
  for (const auto& observer : byAddressDown) metrics.addObserver(observer);

  std::vector<const HostFrameStatsObserver*> seen;
  for (const auto& observer : metrics.observers) seen.push_back(observer.get());
  // The size is checked first because an empty or shortened list would also pass as sorted.
  ASSERT_EQ(seen.size(), made.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), std::less<const HostFrameStatsObserver*>()));
}

TEST(ObserverSets, TheMetricsObjectKeepsItsObserversAliveAndReleasesHostObserversFirst) {
  std::vector<std::string> log;
  {
    ExposedClientMetrics metrics;
    // The set receives the only share, so the empty log below shows that the metrics object keeps
    // the observer alive.
    metrics.addObserver(std::make_shared<TracedClientObserver>(&log, "client"));
    metrics.addHostObserver(std::make_shared<TracedHostObserver>(&log, "host"));
    EXPECT_TRUE(log.empty());
  }
  // The client observer was registered first yet goes last, so registration order does not decide
  // this. Members are destroyed in reverse order of declaration, so swapping the two sets in the
  // class could change the result.
  EXPECT_EQ(log, (std::vector<std::string>{"host", "client"}));
}

TEST(ObserverSets, RemovalDropsTheMetricsObjectsShare) {
  std::vector<std::string> log;
  ExposedClientMetrics metrics;
  auto observer = std::make_shared<TracedHostObserver>(&log, "host");
  std::weak_ptr<TracedHostObserver> watch = observer;
  // Moving the pointer in leaves the metrics object with the only share; `watch` does not count as
  // one.
  metrics.addHostObserver(std::move(observer));
  EXPECT_FALSE(watch.expired());
  // lock() makes a temporary share that lasts until the end of this statement, so the observer can
  // be gone only on the next line.
  metrics.removeHostObserver(watch.lock());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velto::remote
