// Frames a few downstream messages, cuts the byte stream into uneven chunks
// as a QUIC stream would deliver them, and reassembles them.
#include <cstdio>
#include <string>

#include "log.h"
#include "quic_transport_base.h"
#include "velto_remote.pb.h"

using velto::remote::DownstreamMessage;
using velto::remote::QuicTransportBase;

int main() {
  std::string stream;
  for (uint64_t id = 1; id <= 3; ++id) {
    DownstreamMessage message;
    // The payloads are 1000, 2000 and 3000 bytes, so each message differs in length.
    message.mutable_video()->set_encoded_bitstream(std::string(1000 * id, 'v'));
    message.mutable_video()->mutable_metadata()->set_rendered_frame_id(id);
    stream += QuicTransportBase::serialize(message);
  }

  QuicTransportBase receiver;
  int received = 0;
  auto onFrame = [&](uint8_t* payload, size_t size, QuicTransportBase::Clock::time_point) {
    DownstreamMessage message;
    if (!message.ParseFromArray(payload, static_cast<int>(size))) return false;
    std::printf("frame %llu: %zu bitstream bytes\n",
                static_cast<unsigned long long>(message.video().metadata().rendered_frame_id()),
                message.video().encoded_bitstream().size());
    ++received;
    return true;
  };
  // The chunks run 1, 4, 13, 40, 121, 364, 1093, 1503 and so on. The remainder plus 1 lies between
  // 1 and 1777, so the offset always advances. It moves by the old chunk before the next is
  // computed.
  for (size_t offset = 0, chunk = 1; offset < stream.size(); offset += chunk, chunk = chunk * 3 % 1777 + 1) {
    // Cuts the last chunk to what is left of the stream.
    const size_t n = std::min(chunk, stream.size() - offset);
    // The same receiver takes every chunk, as a message can begin in one call and end in a later
    // one.
    receiver.readRawProtoMessagesFromBuffer(3, stream.data() + offset, n, onFrame);
  }
  _stub_log(velto::remote::kTagFacade, velto::remote::kLogInfo, "%s(%d): reassembled %d of 3 messages",
            __func__, __LINE__, received);
  return received == 3 ? 0 : 1;
}
