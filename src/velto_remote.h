// The library's entry points. An application creates one of the two entry
// classes, VeltoRemoteHost on the rendering machine or VeltoRemoteClient on
// the display device, and calls initialize(), which creates every component
// of that side in a fixed order. The entry object owns the components and
// hands out only weak references: the application locks one while it uses
// it, and the entry object's destruction decides when each component ends.
//
// Nothing starts the network or the codecs here. After initialize() the
// client calls connect() on its transport; the host initialises its video
// encoder (with importVulkanTargets) and its audio encoder, then calls
// start() on its transport.
//
// initialize(), the getters and the destructor are for one application
// thread at a time.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "audio_codec.h"
#include "client_metrics.h"
#include "export.h"
#include "host_metrics.h"
#include "transport_client.h"
#include "transport_host.h"
#include "video_decoder.h"
#include "video_encoder.h"

namespace velto::remote {

class ClientMetricsLink;
class HostMetricsLink;
class SslContextBuilder;

class VELTO_REMOTE_EXPORT VeltoRemote {
 public:
  VeltoRemote() = default;
  virtual ~VeltoRemote() = default;
  VeltoRemote(const VeltoRemote&) = delete;
  VeltoRemote& operator=(const VeltoRemote&) = delete;

  // Creates the side's components; stops at the first that cannot be made,
  // after one error line, and returns false. What was made before stays and
  // is handed out. A further call makes every component anew.
  virtual bool initialize() = 0;
};

// The display device's side, as an application sees it.
class VELTO_REMOTE_EXPORT VeltoRemoteClientBase : public VeltoRemote {
 public:
  ~VeltoRemoteClientBase() override = default;
  bool initialize() override = 0;

  // Each empty until initialize() has made the component.
  virtual std::weak_ptr<TransportClient> getTransport() const = 0;
  virtual std::weak_ptr<VideoDecoder> getDecoder() const = 0;
  // Always empty: the client has no audio decoder.
  virtual std::weak_ptr<AudioDecoder> getAudioDecoder() const = 0;
  virtual std::weak_ptr<ClientMetrics> getMetrics() const = 0;
};

class VELTO_REMOTE_EXPORT VeltoRemoteClient : public VeltoRemoteClientBase {
 public:
  // Creates nothing. `sslContextBuilder` is the client's TLS configuration;
  // an empty `metricsOutputDirectory` gives metrics that record nothing;
  // `enableMetricsLink` sends the client's records to the host.
  VeltoRemoteClient(std::shared_ptr<SslContextBuilder> sslContextBuilder, const std::string& metricsOutputDirectory,
                    bool enableMetricsLink);
  ~VeltoRemoteClient() override;

  // Metrics, transport, metrics link (when enabled) and video decoder, in
  // this order.
  bool initialize() override;

  std::weak_ptr<TransportClient> getTransport() const override;
  std::weak_ptr<VideoDecoder> getDecoder() const override;
  std::weak_ptr<AudioDecoder> getAudioDecoder() const override;
  std::weak_ptr<ClientMetrics> getMetrics() const override;

  // Starts recording every upstream message that any client transport of
  // this process sends into a new file at `path` (truncated). The file is a
  // sequence of records, each the byte length of a serialized UpstreamRecord
  // in ASCII decimal digits followed by that record.
  static void enableProtoCapture(const std::string& path);
  // Stops the capture and closes its file.
  static void disableProtoCapture();

 private:
  // Destroyed in reverse order: the link and the metrics first, the
  // transport last.
  std::shared_ptr<SslContextBuilder> sslContextBuilder;
  std::string metricsOutputDirectory;
  bool enableMetricsLink;
  std::shared_ptr<TransportClient> transport;
  std::shared_ptr<VideoDecoder> decoder;
  std::shared_ptr<AudioDecoder> audioDecoder;
  std::shared_ptr<ClientMetrics> metrics;
  std::shared_ptr<ClientMetricsLink> metricsLink;
};

class VELTO_REMOTE_EXPORT VeltoRemoteHost : public VeltoRemote {
 public:
  // Creates nothing. `verifyClientCertificate` admits only clients whose
  // certificate names one of `allowedClientUuids` (without regard to case;
  // an empty set admits none); `enableMetricsLink` sends the host's records
  // to the client. The host's certificate and key are looked for when
  // initialize() creates the transport.
  VeltoRemoteHost(bool verifyClientCertificate, bool enableMetricsLink, std::set<std::string> allowedClientUuids);
  ~VeltoRemoteHost() override;

  // Metrics, transport, metrics link (when enabled), video encoder and Opus
  // audio encoder, in this order. Fails after the metrics when no
  // certificate and key are found.
  bool initialize() override;

  // Each empty until initialize() has made the component.
  std::weak_ptr<TransportHost> getTransport() const;
  std::weak_ptr<VideoEncoder> getEncoder() const;
  std::weak_ptr<HostMetrics> getMetrics() const;
  std::weak_ptr<AudioEncoder> getAudioEncoder() const;

 private:
  // Destroyed in reverse order: the link and the metrics first, the
  // transport last.
  bool verifyClientCertificate;
  bool enableMetricsLink;
  std::set<std::string> allowedClientUuids;
  std::shared_ptr<TransportHost> transport;
  std::shared_ptr<VideoEncoder> encoder;
  std::shared_ptr<AudioEncoder> audioEncoder;
  std::shared_ptr<HostMetrics> metrics;
  std::shared_ptr<HostMetricsLink> metricsLink;
};

}  // namespace velto::remote
