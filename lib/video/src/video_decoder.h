#pragma once

#include <memory>

#include "export.h"
#include "velto_remote.pb.h"
#include "video_codec.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT VideoDecoder {
 public:
  // The application's callback interface; the library defines no operation.
  class VELTO_REMOTE_EXPORT Delegate {
   public:
    virtual ~Delegate() = default;
  };

  virtual ~VideoDecoder() = default;

  // Implementations call this body first: it stores the delegate.
  virtual bool initialize(const VideoCodecSettings& settings, std::shared_ptr<Delegate> delegate) = 0;
  // Status of one received frame; the codes are the implementation's.
  virtual int decode(std::unique_ptr<Video> video) = 0;

 protected:
  std::shared_ptr<Delegate> delegate;
};

}  // namespace velto::remote
