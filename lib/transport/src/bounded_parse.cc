#include "bounded_parse.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>

namespace velto::remote {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

class ObjectCounter {
 public:
  ObjectCounter(const uint8_t* data, int size, size_t stopAbove) : input(data, size), stopAbove(stopAbove) {}

  std::optional<size_t> run(const Descriptor& type, int size) {
    input.PushLimit(size);
    if (!walk(&type, 0)) return std::nullopt;
    return count;
  }

 private:
  // The fields of a message of `type` (null inside an unknown group, whose
  // fields are all unknown) up to the current limit, or up to the end tag
  // of group `groupNumber` when that is not 0. False when malformed; true,
  // with the count past stopAbove, as soon as it passes.
  bool walk(const Descriptor* type, uint32_t groupNumber) {
    while (count <= stopAbove) {
      if (groupNumber == 0 && input.BytesUntilLimit() == 0) return true;
      const uint32_t tag = input.ReadTagNoLastTag();
      if (tag == 0) return false;
      const uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
      const WireFormatLite::WireType wireType = WireFormatLite::GetTagWireType(tag);
      if (wireType == WireFormatLite::WIRETYPE_END_GROUP) return groupNumber != 0 && number == groupNumber;
      const FieldDescriptor* field = type ? known(*type, number, wireType) : nullptr;
      // What the parser keeps as unknown is an object of its own.
      if (!field) ++count;
      switch (wireType) {
        case WireFormatLite::WIRETYPE_VARINT: {
          uint64_t ignored;
          if (!input.ReadVarint64(&ignored)) return false;
          break;
        }
        case WireFormatLite::WIRETYPE_FIXED64:
          if (!input.Skip(8)) return false;
          break;
        case WireFormatLite::WIRETYPE_FIXED32:
          if (!input.Skip(4)) return false;
          break;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
          uint32_t length;
          if (!input.ReadVarint32(&length) || length > static_cast<uint32_t>(input.BytesUntilLimit())) return false;
          if (field && field->type() == FieldDescriptor::TYPE_MESSAGE) {
            ++count;
            if (!nested(field->message_type(), 0, static_cast<int>(length))) return false;
          } else if (!input.Skip(static_cast<int>(length))) {
            return false;
          }
          break;
        }
        case WireFormatLite::WIRETYPE_START_GROUP:
          if (field) ++count;
          if (!nested(field ? field->message_type() : nullptr, number, -1)) return false;
          break;
        default:
          return false;
      }
    }
    return true;
  }

  // Walks a nested message of `length` bytes (or a group, with -1) within
  // the parser's recursion limit.
  bool nested(const Descriptor* type, uint32_t groupNumber, int length) {
    if (!input.IncrementRecursionDepth()) return false;
    bool ok;
    if (length >= 0) {
      const auto limit = input.PushLimit(length);
      ok = walk(type, groupNumber);
      // Stopped early past the bound: what is left is not read.
      if (ok && count <= stopAbove && input.BytesUntilLimit() != 0) ok = false;
      input.PopLimit(limit);
    } else {
      ok = walk(type, groupNumber);
    }
    input.DecrementRecursionDepth();
    return ok;
  }

  // The field of `type` that the parser reads this occurrence into, or
  // null when it keeps it as unknown.
  static const FieldDescriptor* known(const Descriptor& type, uint32_t number, WireFormatLite::WireType wireType) {
    const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
    if (!field) return nullptr;
    const auto own = WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field->type()));
    if (wireType == own) return field;
    // Repeated scalars arrive packed or not, whichever the field says.
    if (field->is_packable() && wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return field;
    return nullptr;
  }

  google::protobuf::io::CodedInputStream input;
  const size_t stopAbove;
  size_t count = 0;
};

}  // namespace

std::optional<size_t> countParsedObjects(const Descriptor& type, const uint8_t* data, size_t size,
                                         size_t stopAbove) {
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  ObjectCounter counter(data, static_cast<int>(size), stopAbove);
  return counter.run(type, static_cast<int>(size));
}

bool parseBounded(google::protobuf::Message& message, const uint8_t* data, size_t size) {
  const std::optional<size_t> objects = countParsedObjects(*message.GetDescriptor(), data, size, kMaxParsedObjects);
  if (!objects || *objects > kMaxParsedObjects) return false;
  return message.ParseFromArray(data, static_cast<int>(size));
}

}  // namespace velto::remote
