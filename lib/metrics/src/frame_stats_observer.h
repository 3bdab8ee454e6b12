// Observers through which every metrics record is shown as it is made.
#pragma once

#include "export.h"
#include "velto_remote.pb.h"

namespace velto::remote {

// Called synchronously on the thread that reports the event, with that
// thread's locks held (the engine lock, the encoder's frame lock): an
// observer must neither block nor call into the transport. The record is
// valid only during the call; copy whatever is kept.
class VELTO_REMOTE_EXPORT ClientFrameStatsObserver {
 public:
  virtual ~ClientFrameStatsObserver() = default;
  virtual void observe(const ClientFrameMetrics& record) = 0;
};

class VELTO_REMOTE_EXPORT HostFrameStatsObserver {
 public:
  virtual ~HostFrameStatsObserver() = default;
  virtual void observe(const HostFrameMetrics& record) = 0;
};

}  // namespace velto::remote
