/*
 * Makes, owns and gives out the parts of one side of a session, client or host. Both initialize()
 * methods build in dependency order: the metrics come first because the transport and codec
 * factories take them, and the optional link comes after both, since it observes the metrics and
 * sends through the transport. A factory that returns null ends the call, with the earlier members
 * already set. The getters turn owning pointers into weak ones, so a caller has to lock one and
 * check the result. A link from an earlier initialize() is stopped before its transport is
 * replaced or destroyed.
 */
#include "velto_remote.h"

#include <utility>

#include "audio_factory.h"
#include "client_metrics_link.h"
#include "host_metrics_link.h"
#include "log.h"
#include "metrics_factory.h"
#include "transport_capture.h"
#include "transport_factory.h"
#include "video_factory.h"

namespace velto::remote {

namespace {

// A registered link holds the transport from its sending thread, and it
// ends with the metrics, which one of the transport's own threads may
// release last (an application that held them there). The transport would
// then be destroyed on the sending thread while that transport thread waits
// to join it. So the link lets go of the transport first, on the owner's
// thread, before the facade releases or replaces anything.
template <typename Link>
void stopSending(const std::shared_ptr<Link>& link) {
  // Null before the first initialize() and whenever the link is disabled, so the destructors and
  // initialize() can call this unconditionally.
  if (link) link->stopSending();
}

}  // namespace

VeltoRemoteClient::VeltoRemoteClient(std::shared_ptr<SslContextBuilder> sslContextBuilder,
                                     const std::string& metricsOutputDirectory, bool enableMetricsLink)
    : sslContextBuilder(std::move(sslContextBuilder)),
      metricsOutputDirectory(metricsOutputDirectory),
      enableMetricsLink(enableMetricsLink) {}

// The body runs before the members are destroyed, so the link has let go while `transport` still
// holds its own reference. An empty destructor would leave that to the order in which the last
// owners of the metrics disappear.
VeltoRemoteClient::~VeltoRemoteClient() { stopSending(metricsLink); }

bool VeltoRemoteClient::initialize() {
  // Does nothing on a first call. On a repeated one it has to precede the assignments below, which
  // drop the previous metrics and transport.
  stopSending(metricsLink);
  metrics = MetricsFactory::createClientMetrics(metricsOutputDirectory);
  if (!metrics) {
    _stub_log(kTagFacade, kLogError, "Failed to create client metrics");
    return false;
  }
  // A null result is stored as well, so after a failed repeat getTransport() is empty while
  // getDecoder() can still give the decoder of the earlier call.
  transport = TransportFactory::createClient(metrics, sslContextBuilder);
  if (!transport) {
    _stub_log(kTagFacade, kLogError, "Failed to create transport");
    return false;
  }
  if (enableMetricsLink) {
    metricsLink = std::make_shared<ClientMetricsLink>(transport);
    // Registered before the decoder is given the same metrics, so the link is already in place
    // when the decoder starts to use them.
    metrics->addObserver(metricsLink);
  } else {
    _stub_log(kTagFacade, kLogDebug, "%s(%d): Metrics link is disabled.", __func__, __LINE__);
  }
  decoder = VideoFactory::createDecoder(VideoCodec::kHEVC, metrics);
  if (!decoder) {
    _stub_log(kTagFacade, kLogError, "Failed to create decoder");
    return false;
  }
  return true;
}

std::weak_ptr<TransportClient> VeltoRemoteClient::getTransport() const { return transport; }
std::weak_ptr<VideoDecoder> VeltoRemoteClient::getDecoder() const { return decoder; }
std::weak_ptr<AudioDecoder> VeltoRemoteClient::getAudioDecoder() const { return audioDecoder; }
std::weak_ptr<ClientMetrics> VeltoRemoteClient::getMetrics() const { return metrics; }

void VeltoRemoteClient::enableProtoCapture(const std::string& path) { TransportCapture::enableProtoCapture(path); }

void VeltoRemoteClient::disableProtoCapture() { TransportCapture::disableProtoCapture(); }

VeltoRemoteHost::VeltoRemoteHost(bool verifyClientCertificate, bool enableMetricsLink,
                                 std::set<std::string> allowedClientUuids)
    : verifyClientCertificate(verifyClientCertificate),
      enableMetricsLink(enableMetricsLink),
      allowedClientUuids(std::move(allowedClientUuids)) {}

VeltoRemoteHost::~VeltoRemoteHost() { stopSending(metricsLink); }

bool VeltoRemoteHost::initialize() {
  stopSending(metricsLink);
  metrics = MetricsFactory::createHostMetrics();
  if (!metrics) {
    _stub_log(kTagFacade, kLogError, "Failed to create host metrics");
    return false;
  }
  // The certificate settings are passed from members that keep their values, so a repeated
  // initialize() builds the new transport under the same admission rules.
  transport = TransportFactory::createHost(metrics, verifyClientCertificate, allowedClientUuids);
  if (!transport) {
    _stub_log(kTagFacade, kLogError, "Failed to initialize transport");
    return false;
  }
  if (enableMetricsLink) {
    metricsLink = std::make_shared<HostMetricsLink>(transport);
    metrics->addObserver(metricsLink);
  } else {
    _stub_log(kTagFacade, kLogDebug, "%s(%d): Metrics link is disabled.", __func__, __LINE__);
  }
  encoder = VideoFactory::createEncoder(VideoCodec::kHEVC, metrics);
  if (!encoder) {
    _stub_log(kTagFacade, kLogError, "Failed to create encoder");
    return false;
  }
  // The last step: if it fails, the result is false although the transport, link and video encoder
  // exist and can be reached through the getters.
  audioEncoder = AudioFactory::createEncoder(AudioCodec::kOpus, metrics);
  if (!audioEncoder) {
    _stub_log(kTagFacade, kLogError, "Failed to create audio encoder");
    return false;
  }
  return true;
}

std::weak_ptr<TransportHost> VeltoRemoteHost::getTransport() const { return transport; }
std::weak_ptr<VideoEncoder> VeltoRemoteHost::getEncoder() const { return encoder; }
std::weak_ptr<HostMetrics> VeltoRemoteHost::getMetrics() const { return metrics; }
std::weak_ptr<AudioEncoder> VeltoRemoteHost::getAudioEncoder() const { return audioEncoder; }

}  // namespace velto::remote
