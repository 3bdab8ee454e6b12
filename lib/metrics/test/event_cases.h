// Observers that keep copies of what they are shown, and a table runner that
// checks the record each metrics event produces.
#pragma once

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame_stats_observer.h"
#include "proto_metrics_base.h"

namespace velto::test {

template <typename Base, typename Record>
class RecordingObserver : public Base {
 public:
  void observe(const Record& record) override { records.push_back(record); }
  std::vector<Record> records;
};

using RecordingClientObserver = RecordingObserver<remote::ClientFrameStatsObserver, remote::ClientFrameMetrics>;
using RecordingHostObserver = RecordingObserver<remote::HostFrameStatsObserver, remote::HostFrameMetrics>;

template <typename Metrics, typename Record>
struct EventCase {
  std::string name;
  std::function<void(Metrics&)> event;
  std::string nowField;  // empty when the event stamps no time
  std::function<void(Record&)> expect;
};

// Runs each case's event once; `observer` must then hold exactly one record
// whose now field lies within the call and whose other fields are those
// that the case expects.
template <typename Metrics, typename Record, typename Observer>
void checkEventCases(Metrics& metrics, Observer& observer, const std::vector<EventCase<Metrics, Record>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observer.records.clear();
    const uint64_t before = remote::ProtoMetricsBase::getCurrentTimestamp();
    c.event(metrics);
    const uint64_t after = remote::ProtoMetricsBase::getCurrentTimestamp();
    ASSERT_EQ(observer.records.size(), 1u);
    Record got = observer.records.front();
    if (!c.nowField.empty()) {
      const auto* field = got.GetDescriptor()->FindFieldByName(c.nowField);
      ASSERT_NE(field, nullptr);
      const uint64_t stamp = got.GetReflection()->GetUInt64(got, field);
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, after);
      got.GetReflection()->ClearField(&got, field);
    }
    Record expected;
    c.expect(expected);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, expected)) << got.DebugString();
  }
}

}  // namespace velto::test
