// Strong integer identifiers: one distinct type per kind of id, as cheap to
// copy as the integer it wraps.
#pragma once

#include <cstdint>

namespace velto::remote {

struct TypeSafeIdU32Policy {
  using type = uint32_t;
};

struct TypeSafeIdU64Policy {
  using type = uint64_t;
};

template <typename Tag, typename Policy>
class TypeSafeId {
 public:
  using value_type = typename Policy::type;

  constexpr TypeSafeId() = default;
  constexpr explicit TypeSafeId(value_type value) : value_(value) {}

  constexpr value_type value() const { return value_; }

 private:
  value_type value_ = 0;
};

template <typename Tag, typename Policy>
constexpr typename Policy::type get(TypeSafeId<Tag, Policy> id) {
  return id.value();
}

namespace tags {
struct RenderedFrameIdTag {};
struct UpstreamMessageIdTag {};
struct ScanoutFrameIdTag {};
}  // namespace tags

using RenderedFrameId = TypeSafeId<tags::RenderedFrameIdTag, TypeSafeIdU64Policy>;
using UpstreamMessageId = TypeSafeId<tags::UpstreamMessageIdTag, TypeSafeIdU32Policy>;
using ScanoutFrameId = TypeSafeId<tags::ScanoutFrameIdTag, TypeSafeIdU32Policy>;

inline constexpr uint32_t kUnsetUpstreamMessageId = 0;

}  // namespace velto::remote
