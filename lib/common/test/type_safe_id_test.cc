/*
 * Checks at compile time that the identifier types cannot be mixed up and cost no more than their
 * integers, and at run time that values pass through them unchanged. Most of it is static_assert,
 * so a broken rule stops the build.
 */
#include "type_safe_id.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace velto::remote {
namespace {

// The three identifiers are distinct types that convert neither into each
// other nor silently from or to a bare integer.
template <typename From, typename To>
constexpr bool kExchangeable = std::is_convertible_v<From, To> || std::is_constructible_v<To, From> ||
                               std::is_assignable_v<To&, From>;

// kExchangeable looks in one direction only, so every pair is listed both ways.
static_assert(!kExchangeable<RenderedFrameId, UpstreamMessageId>);
static_assert(!kExchangeable<UpstreamMessageId, RenderedFrameId>);
static_assert(!kExchangeable<RenderedFrameId, ScanoutFrameId>);
static_assert(!kExchangeable<ScanoutFrameId, RenderedFrameId>);
static_assert(!kExchangeable<UpstreamMessageId, ScanoutFrameId>);
static_assert(!kExchangeable<ScanoutFrameId, UpstreamMessageId>);
// Only implicit conversion is excluded here; explicit construction from the integer is allowed and
// used below.
static_assert(!std::is_convertible_v<uint32_t, UpstreamMessageId>);
static_assert(!std::is_convertible_v<UpstreamMessageId, uint32_t>);

static_assert(sizeof(RenderedFrameId) == sizeof(uint64_t));
static_assert(sizeof(UpstreamMessageId) == sizeof(uint32_t));
static_assert(sizeof(ScanoutFrameId) == sizeof(uint32_t));
static_assert(std::is_trivially_copyable_v<RenderedFrameId>);
static_assert(std::is_same_v<decltype(get(RenderedFrameId{})), uint64_t>);
static_assert(std::is_same_v<decltype(get(ScanoutFrameId{})), uint32_t>);

TEST(TypeSafeId, DefaultIsZeroAndEqualsTheUnsetUpstreamId) {
  EXPECT_EQ(UpstreamMessageId().value(), 0u);
  EXPECT_EQ(UpstreamMessageId().value(), kUnsetUpstreamMessageId);
  EXPECT_EQ(RenderedFrameId().value(), 0u);
  EXPECT_EQ(ScanoutFrameId().value(), 0u);
}

TEST(TypeSafeId, KeepsFullValueAndGetAgreesWithValue) {
  // The value 2^32 + 5 needs more than 32 bits, so storage that was too narrow would give back 5.
  const RenderedFrameId frame((uint64_t{1} << 32) + 5);
  EXPECT_EQ(frame.value(), (uint64_t{1} << 32) + 5);
  EXPECT_EQ(get(frame), frame.value());
  // Stored in a 32-bit record field, only the low half remains.
  EXPECT_EQ(static_cast<uint32_t>(get(frame)), 5u);

  // The cast cuts 2^32 + 7 down to 7 before the identifier is built; the type itself does no
  // narrowing.
  const UpstreamMessageId upstream(static_cast<uint32_t>((uint64_t{1} << 32) + 7));
  EXPECT_EQ(get(upstream), 7u);
  const ScanoutFrameId scanout(0xffffffffu);
  EXPECT_EQ(get(scanout), scanout.value());

  RenderedFrameId copy;
  copy = frame;
  EXPECT_EQ(copy.value(), frame.value());
}

}  // namespace
}  // namespace velto::remote
