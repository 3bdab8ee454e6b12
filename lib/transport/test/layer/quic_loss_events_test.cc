/*
 * Checks which trace writes isPacketLostEvent() takes for a lost packet. Each row pairs one write
 * with the expected answer, and a single loop runs them all. The rows that differ by one detail,
 * such as a missing separator or a truncated name, show that the event's text must be in its
 * proper place, not merely present somewhere.
 */
#include "quic/layer/quic_loss_events.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::remote::quic {
namespace {

TEST(QuicLossEvents, OnlyAPacketLostEventCounts) {
  // The byte that starts each record of a JSON text sequence; the rows add it explicitly so that
  // one can omit it.
  const std::string rs = "\x1e";
  const struct {
    const char* name;
    std::string write;
    bool lost;
  } cases[] = {
      {"lost", rs + R"({"time":17,"name":"recovery:packet_lost","data":{"header":{"packet_number":40}}})" "\n", true},
      {"lost at a fractional time", rs + R"({"time":17.125,"name":"recovery:packet_lost","data":{}})", true},
      {"lost at time 0", rs + R"({"time":0,"name":"recovery:packet_lost"})", true},
      {"sent", rs + R"({"time":17,"name":"transport:packet_sent","data":{}})", false},
      {"metrics", rs + R"({"time":17,"name":"recovery:metrics_updated","data":{}})", false},
      {"the name in another event's data",
       rs + R"({"time":3,"name":"transport:packet_sent","data":{"x":"recovery:packet_lost"}})", false},
      {"the trace header", rs + R"({"qlog_format":"JSON-SEQ","name":"recovery:packet_lost"})", false},
      {"no record separator", R"({"time":17,"name":"recovery:packet_lost"})", false},
      {"cut inside the name", rs + R"({"time":17,"name":"recovery:packet_lo)", false},
      {"a time longer than any", rs + R"({"time":)" + std::string(40, '1') + R"(,"name":"recovery:packet_lost"})", false},
      {"the closing write", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPacketLostEvent(c.write.data(), c.write.size()), c.lost) << c.name;
  }
}

}  // namespace
}  // namespace velto::remote::quic
