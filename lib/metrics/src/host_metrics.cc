/*
 * Maintains the observer set for subclasses to walk; null is refused on entry, so they can call
 * each element unchecked.
 */
#include "host_metrics.h"

#include <utility>

namespace velto::remote {

HostMetrics::~HostMetrics() = default;

void HostMetrics::addObserver(std::shared_ptr<HostFrameStatsObserver> observer) {
  if (!observer) return;
  observers.insert(std::move(observer));
}

void HostMetrics::removeObserver(const std::shared_ptr<HostFrameStatsObserver>& observer) {
  observers.erase(observer);
}

}  // namespace velto::remote
