/*
 * Maintains two independent sets of shared observers, each set keeping its entries alive until
 * they are removed or the object is destroyed.
 */
#include "client_metrics.h"

#include <utility>

namespace velto::remote {

ClientMetrics::~ClientMetrics() = default;

void ClientMetrics::addObserver(std::shared_ptr<ClientFrameStatsObserver> observer) {
  if (!observer) return;
  observers.insert(std::move(observer));
}

void ClientMetrics::removeObserver(const std::shared_ptr<ClientFrameStatsObserver>& observer) {
  // Erases by pointer, so removing an observer that was never added does nothing.
  observers.erase(observer);
}

void ClientMetrics::addHostObserver(std::shared_ptr<HostFrameStatsObserver> observer) {
  if (!observer) return;
  hostObservers.insert(std::move(observer));
}

void ClientMetrics::removeHostObserver(const std::shared_ptr<HostFrameStatsObserver>& observer) {
  hostObservers.erase(observer);
}

}  // namespace velto::remote
