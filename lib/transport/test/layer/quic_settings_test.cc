/*
 * Checks which settings checkSettings accepts or refuses, and how the logger filters lines by a
 * level set by name. The settings tests stand alone, each starting from fresh defaults. The log
 * test works on state outside itself: the logger hands each line to collect, which appends it
 * through gLines to a vector on the test's stack, so the logger is removed before that pointer is
 * cleared.
 */
#include "quic/layer/quic_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/layer/quic_log.h"
#include "quic/layer/quic_log_internal.h"

namespace velto::remote::quic {
namespace {

TEST(QuicSettingsTest, DefaultsAreTheSystemsValuesAndPass) {
  QuicSettings settings;
  EXPECT_EQ(settings.idleTimeoutSec, 8u);
  EXPECT_EQ(settings.ccAlgo, QuicCcAlgo::kCubic);
  EXPECT_TRUE(settings.datagrams);
  EXPECT_FALSE(settings.pacePackets);
  EXPECT_EQ(settings.initMaxStreamDataBidiLocal, 6291456u);
  EXPECT_EQ(settings.initMaxStreamDataBidiRemote, 6291456u);
  EXPECT_EQ(settings.initMaxStreamsBidi, 8u);
  EXPECT_EQ(settings.alpn, "DEDIZU");
  EXPECT_TRUE(checkSettings(settings, QuicMode::kClient, nullptr));
  EXPECT_TRUE(checkSettings(settings, QuicMode::kServer, nullptr));
}

TEST(QuicSettingsTest, RefusedSettingsGiveAReason) {
  struct Case {
    const char* name;
    QuicMode mode;
    void (*change)(QuicSettings&);
  };
  // Each case changes one field of otherwise passing defaults, so a refusal can come from that
  // field alone. The numbers sit just past a limit: 256 is one more than a length byte holds, 1 <<
  // 62 one more than a QUIC variable-length integer holds.
  const Case cases[] = {
      {"empty ALPN", QuicMode::kClient, [](QuicSettings& s) { s.alpn.clear(); }},
      {"long ALPN", QuicMode::kClient, [](QuicSettings& s) { s.alpn.assign(256, 'a'); }},
      {"credit", QuicMode::kServer, [](QuicSettings& s) { s.initMaxData = uint64_t{1} << 62; }},
      {"stream credit", QuicMode::kClient, [](QuicSettings& s) { s.initMaxStreamDataBidiRemote = ~uint64_t{0}; }},
      {"streams", QuicMode::kServer, [](QuicSettings& s) { s.initMaxStreamsBidi = (uint64_t{1} << 60) + 1; }},
      {"handshake time-out", QuicMode::kServer, [](QuicSettings& s) { s.handshakeTimeoutSec = 0; }},
  };
  for (const Case& c : cases) {
    QuicSettings settings;
    c.change(settings);
    std::string error;
    EXPECT_FALSE(checkSettings(settings, c.mode, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // A missing ALPN is refused for a client, as the first case shows, but accepted for a server.
  QuicSettings serverWithoutAlpn;
  serverWithoutAlpn.alpn.clear();
  EXPECT_TRUE(checkSettings(serverWithoutAlpn, QuicMode::kServer, nullptr));
}

std::vector<std::string>* gLines = nullptr;

int collect(void* ctx, const char* buf, size_t len) {
  // The context is the address of gLines, not the vector it points to.
  EXPECT_EQ(ctx, &gLines);
  EXPECT_EQ(strlen(buf), len);
  gLines->emplace_back(buf, len);
  return 0;
}

TEST(QuicLogTest, LevelsByNameFilterForwardedLines) {
  std::vector<std::string> lines;
  gLines = &lines;
  quicLoggerInit(collect, &gLines);
  ASSERT_EQ(quicSetLogLevel("WaRn"), 0);
  quicLog(QuicLogLevel::kInfo, "hidden %d", 1);
  quicLog(QuicLogLevel::kWarn, "shown %d\n", 2);
  // An unknown name returns -1 and leaves the level at warn, so the info line after it stays
  // hidden.
  EXPECT_EQ(quicSetLogLevel("verbose"), -1);
  quicLog(QuicLogLevel::kInfo, "still hidden");
  ASSERT_EQ(quicSetLogLevel("debug"), 0);
  EXPECT_TRUE(quicLogEnabled(QuicLogLevel::kDebug));
  quicLog(QuicLogLevel::kDebug, "debug line");
  quicLoggerInit(nullptr, nullptr);
  EXPECT_FALSE(quicLogEnabled(QuicLogLevel::kError));
  quicLog(QuicLogLevel::kError, "after removal");
  gLines = nullptr;

  ASSERT_EQ(lines.size(), 2u);
  // "HH:MM:SS.uuuuuu [WARN] shown 2": timestamp, level, text, no newline.
  EXPECT_EQ(lines[0].size(), strlen("00:00:00.000000 [WARN] shown 2"));
  EXPECT_EQ(lines[0][2], ':');
  EXPECT_EQ(lines[0][8], '.');
  // The timestamp takes 15 characters, 8 for the time, 1 for the dot and 6 for the microseconds,
  // so the level starts at index 15.
  EXPECT_EQ(lines[0].substr(15), " [WARN] shown 2");
  EXPECT_EQ(lines[1].substr(15), " [DEBUG] debug line");
}

}  // namespace
}  // namespace velto::remote::quic
