// Metrics files written record by record, for the reader's tests: the bytes
// of a record, and a gzip member appended to a file.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "velto_remote.pb.h"

namespace velto::tools {

// Least significant byte first whatever the host's byte order, because the shifts work on the
// value and not on its memory: 0x0102 gives the bytes 02 01 00 00.
inline std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A record is an eight-byte header, payload size then type, followed by the serialized message.
// The size leaves out the header, so a message with no field set gives size 0 and no payload.
inline std::string recordBytes(const google::protobuf::Message& m, uint32_t type) {
  const std::string payload = m.SerializeAsString();
  return le32(static_cast<uint32_t>(payload.size())) + le32(type) + payload;
}

inline std::string hostBytes(const remote::HostFrameMetrics& m) {
  return recordBytes(m, remote::METRICS_STRUCT_TYPE_HOST_FRAME_METRICS);
}
inline std::string clientBytes(const remote::ClientFrameMetrics& m) {
  return recordBytes(m, remote::METRICS_STRUCT_TYPE_CLIENT_FRAME_METRICS);
}

// Appends `bytes` to `file` as one gzip member ("ab" starts a new member).
inline void appendMember(const std::filesystem::path& file, const std::string& bytes) {
  gzFile gz = gzopen(file.c_str(), "ab");
  // ASSERT_ macros need a function returning void, and a failure returns from this helper only:
  // the caller carries on.
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  // Closing flushes the compressed data and writes the member's trailer, so the file is complete
  // only after this line.
  ASSERT_EQ(gzclose(gz), Z_OK);
}

inline remote::HostFrameMetrics sentStart(uint32_t frame, uint64_t t) {
  remote::HostFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_video_sent_start_t(t);
  // The size differs by frame: frame 2 gets 1002.
  m.set_video_size(1000 + frame);
  return m;
}
inline remote::HostFrameMetrics sentEnd(uint32_t frame, uint64_t t, uint64_t dropped) {
  remote::HostFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_video_sent_end_t(t);
  m.set_video_stream_packets_dropped(dropped);
  return m;
}
inline remote::HostFrameMetrics encodeSpan(uint32_t frame, uint64_t start, uint64_t end) {
  remote::HostFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_encode_start_t(start);
  m.set_encode_end_t(end);
  return m;
}
inline remote::ClientFrameMetrics received(uint32_t frame, uint64_t start, uint64_t end) {
  remote::ClientFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_video_receive_start_t(start);
  m.set_video_receive_end_t(end);
  return m;
}

}  // namespace velto::tools
