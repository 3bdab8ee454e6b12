// Lets a transport empty the metrics storage when a new connection starts.
#pragma once

#include "export.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT MetricsStorageIfc {
 public:
  virtual ~MetricsStorageIfc() = default;

  // Empties the storage so that recording starts again from empty. Returns
  // false when that failed. Must not run concurrently with itself or with the
  // owner's destruction.
  virtual bool clearStorage() = 0;
};

}  // namespace velto::remote
