// Parsing of a received frame under a bound on the message objects it
// creates. A frame's byte limit does not bound memory: an empty entry of a
// repeated message field takes two bytes on the wire and a heap object of a
// hundred or more once parsed, so a frame of the largest size could take
// gigabytes. The frame's wire format is walked first, without copying, and
// a frame that would create too many objects is refused like one that does
// not parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace velto::remote {

// Far above any frame the system sends (a video frame holds a few, a
// metrics batch fits a datagram), and small enough that the largest objects
// of the schema stay near 20 MB per frame at worst.
inline constexpr size_t kMaxParsedObjects = 65536;

// The objects that parsing `size` bytes as a message of `type` would create
// besides the message itself: one per message-typed field occurrence (each
// counted with what it holds) and one per field the parser keeps as unknown
// (a field of no number of `type`, or of another wire type than its own).
// Other fields are skipped unread. Counting stops once it passes
// `stopAbove`, which it then returns plus one. Nothing when the bytes are
// malformed (a bad tag, a length past the end, a truncated value, nesting
// deeper than the parser allows): the walk stops there.
std::optional<size_t> countParsedObjects(const google::protobuf::Descriptor& type, const uint8_t* data,
                                         size_t size, size_t stopAbove);

// ParseFromArray into `message`, refused (false, `message` untouched) when
// the bytes are malformed or would create more than kMaxParsedObjects objects.
bool parseBounded(google::protobuf::Message& message, const uint8_t* data, size_t size);

}  // namespace velto::remote
