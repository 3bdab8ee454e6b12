// A bidirectional QUIC stream. Its connection owns it: the object exists
// from onNewStream until onClose returns. Not thread-safe: call it only
// under the lock that serialises the endpoint's calls (see
// quic_endpoint.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "quic/layer/quic_callbacks.h"

namespace velto::remote::quic {

class QuicStream {
 public:
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  QuicStreamCtx* ctx() const;
  void setCtx(QuicStreamCtx* ctx);

  uint64_t id() const;
  QuicConnection* connection() const;

  // Copies up to `len` received bytes into `buf`, in stream order. Returns
  // the count, 0 once the peer's data has ended and all of it was read, or
  // -1 with errno EAGAIN when nothing is there yet, ECONNRESET when the
  // peer reset its direction, EBADF after this side shut reading down.
  ssize_t read(void* buf, size_t len);

  // Copies as many of the `len` bytes as the stream can take now and
  // returns the count, possibly 0: no more than the peer's flow-control
  // credit, and no more than about two congestion windows (at least 256
  // KiB) waiting unsent, so a large write waits with its caller rather
  // than behind the network. The layer keeps the bytes until the peer
  // acknowledges them. Returns -1 with
  // errno EPIPE after this side shut writing down or the peer asked it to
  // stop, ECONNRESET when the connection is closing.
  ssize_t write(const void* buf, size_t len);

  // Asks for the written bytes to go out at the next processing. Returns 0.
  int flush();

  // Switch the onRead / onWrite callbacks on or off; return the previous
  // setting.
  bool wantRead(bool on);
  bool wantWrite(bool on);

  // how: 0 stops reading (the peer is asked to stop sending; what this
  // side writes still goes out), 1 ends writing (the peer reads the end
  // after the buffered bytes), 2 both.
  // Returns 0, or -1 with errno EINVAL for another `how`.
  int shutdown(int how);

  // Shuts both directions down and stops both callbacks. onClose follows
  // once the stream is over.
  void close();

 protected:
  QuicStream() = default;
  ~QuicStream() = default;
};

}  // namespace velto::remote::quic
