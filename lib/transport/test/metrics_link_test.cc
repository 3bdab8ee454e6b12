// Both metrics links against fake transports: the batching rule, what
// happens without a peer or without a transport, destruction, and the
// bounded queue. Then both on the real transports on loopback: the records
// of one side's recording metrics reach the peer's application.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "bound_ports.h"
#include "client_metrics_link.h"
#include "filesystem_pkey_provider.h"
#include "host_metrics_link.h"
#include "log_capture.h"
#include "proto_client_metrics.h"
#include "proto_host_metrics.h"
#include "quic/ssl_context_builder.h"
#include "recording_metrics.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"
#include "transport_factory.h"

namespace velto::remote {
namespace {

constexpr std::chrono::seconds kHangGuard{20};
constexpr uint32_t kDatagramLimit = 1200;
// With this limit the threshold is 1: every record sends the batch before it.
constexpr uint32_t kFlushLimit = kMetricsLinkDatagramMargin + 1;
constexpr char kMissingTransport[] = "Transport is missing. Trying to lock again.";
constexpr char kQueueFull[] = "Record queue full";

// Holds the sending thread inside isConnected while closed.
class Valve {
 public:
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    held = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
    cv.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!closed) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !closed; });
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kHangGuard, [this] { return held; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  bool held = false;
};

struct LinkCalls {
  int connectedQueries = 0;
  int limitQueries = 0;
  std::vector<std::vector<uint32_t>> batches;  // the markers of each sent batch
};

// What a fake transport answers and what it was asked; outlives the fake, so
// a test can see that a link whose transport is gone sent nothing.
struct Probe : test::EventLog<LinkCalls> {
  std::atomic<bool> connected{true};
  std::atomic<uint32_t> limit{kDatagramLimit};
  Valve valve;

  // Each answer is read before the query is counted, so a test that waits
  // for the count may change the next answer.
  bool isConnected() {
    valve.pass();
    const bool answer = connected;
    record([](LinkCalls& calls) { ++calls.connectedQueries; });
    return answer;
  }
  uint32_t getLimit() {
    const uint32_t answer = limit;
    record([](LinkCalls& calls) { ++calls.limitQueries; });
    return answer;
  }
  // A batch uses only its records field, and none of these tests' batches
  // exceeds the real datagram limit (the flush limit is a trigger only).
  template <typename Batch, typename Records>
  void sent(const Batch& batch, const Records& records, bool onlyRecords) {
    EXPECT_TRUE(onlyRecords);
    EXPECT_LE(batch.ByteSizeLong() + 4, kDatagramLimit);
    std::vector<uint32_t> markers;
    for (const auto& r : records) markers.push_back(r.upstream_message_id());
    record([&](LinkCalls& calls) { calls.batches.push_back(markers); });
  }
  bool waitLimitQueries(int n) {
    return waitFor([n](const LinkCalls& calls) { return calls.limitQueries >= n; }, kHangGuard);
  }
  bool waitConnectedQueries(int n) {
    return waitFor([n](const LinkCalls& calls) { return calls.connectedQueries >= n; }, kHangGuard);
  }
  bool waitBatches(size_t n) {
    return waitFor([n](const LinkCalls& calls) { return calls.batches.size() >= n; }, kHangGuard);
  }
  bool waitLastSent(uint32_t marker) {
    return waitFor(
        [marker](const LinkCalls& calls) {
          return !calls.batches.empty() && !calls.batches.back().empty() && calls.batches.back().back() == marker;
        },
        kHangGuard);
  }
  std::vector<std::vector<uint32_t>> batches() { return snapshot().batches; }
};

class FakeTransportClient : public TransportClient {
 public:
  explicit FakeTransportClient(std::shared_ptr<Probe> probe) : probe(std::move(probe)) {}
  bool connect(const std::string&, std::shared_ptr<Delegate>) override { return false; }
  bool disconnect() override { return true; }
  bool isConnected() override { return probe->isConnected(); }
  bool send(const UpstreamMessage&) override { return false; }
  bool sendUnreliably(const UpstreamMessage& message) override {
    probe->sent(message, message.client_frame_metrics(), message.message_id() == 0 && !message.has_media_events());
    return true;
  }
  bool hasUnreliableSupport() const override { return true; }
  bool isAttemptingConnect() const override { return false; }
  uint32_t getMaxUnreliableMsgSize() const override { return probe->getLimit(); }

 private:
  std::shared_ptr<Probe> probe;
};

class FakeTransportHost : public TransportHost {
 public:
  explicit FakeTransportHost(std::shared_ptr<Probe> probe) : probe(std::move(probe)) {}
  bool start(const std::string&, std::shared_ptr<Delegate>) override { return false; }
  bool stop() override { return true; }
  bool send(std::unique_ptr<DownstreamMessage>) override { return false; }
  bool sendUnreliably(std::unique_ptr<DownstreamMessage> message) override {
    probe->sent(*message, message->host_frame_metrics(), !message->has_video() && !message->has_audio());
    return true;
  }
  bool hasUnreliableSupport() const override { return true; }
  float congestionRatio() const override { return 1.0f; }
  uint64_t congestionWindow() const override { return 0; }
  bool isClientConnected() const override { return probe->isConnected(); }
  uint32_t getMaxUnreliableMsgSize() const override { return probe->getLimit(); }

 private:
  std::shared_ptr<Probe> probe;
};

struct ClientSide {
  using Link = ClientMetricsLink;
  using Record = ClientFrameMetrics;
  using Transport = TransportClient;
  using Fake = FakeTransportClient;
};

struct HostSide {
  using Link = HostMetricsLink;
  using Record = HostFrameMetrics;
  using Transport = TransportHost;
  using Fake = FakeTransportHost;
};

// A record marked by its upstream_message_id whose serialized size is exactly
// `size`: the one-byte-tag uint64 fields 5 to 15 that both record types have
// fill the rest, each taking 2 to 11 bytes.
template <typename Record>
Record recordOfSize(uint32_t marker, size_t size) {
  Record record;
  record.set_upstream_message_id(marker);
  size_t remaining = size - record.ByteSizeLong();
  const google::protobuf::Reflection* reflection = record.GetReflection();
  for (int number = 5; remaining > 0 && number <= 15; ++number) {
    size_t take = std::min<size_t>(remaining, 11);
    if (remaining - take == 1) --take;
    const size_t varintBytes = take - 1;
    reflection->SetUInt64(&record, Record::descriptor()->FindFieldByNumber(number),
                          uint64_t{1} << (7 * (varintBytes - 1)));
    remaining -= take;
  }
  EXPECT_EQ(record.ByteSizeLong(), size) << "no record of " << size << " bytes for marker " << marker;
  return record;
}

template <typename Side>
class MetricsLinkTest : public ::testing::Test {
 protected:
  using Record = typename Side::Record;

  static Record record(uint32_t marker, size_t size = 20) { return recordOfSize<Record>(marker, size); }

  void startLink() { link = std::make_unique<typename Side::Link>(transport); }
  // Sends whatever the batch holds: the flush record itself stays behind.
  void flush(uint32_t marker) {
    probe->limit = kFlushLimit;
    link->observe(record(marker));
  }

  test::LogCapture log;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<typename Side::Transport> transport = std::make_shared<typename Side::Fake>(probe);
  std::unique_ptr<typename Side::Link> link;
};

using Sides = ::testing::Types<ClientSide, HostSide>;
TYPED_TEST_SUITE(MetricsLinkTest, Sides);

struct BatchCase {
  const char* name;
  uint32_t limit;
  size_t batchRecords;  // of 100 bytes each: 102 bytes apiece inside the batch
  size_t nextSize;
  std::vector<std::vector<uint32_t>> batches;  // after the next record and a flush
};

// The next record has marker 100, the batch's records 1, 2, ...
const std::vector<BatchCase> kBatchCases = {
    {"sum of 1167 bytes joins the batch", kDatagramLimit, 11, 45, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 100}}},
    {"sum of 1168 bytes sends the batch first", kDatagramLimit, 11, 46, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {100}}},
    {"a lone record at the threshold starts a batch without an empty datagram", 132, 0, 100, {{100}}},
};

TYPED_TEST(MetricsLinkTest, SendsTheBatchOnlyWhenTheNextRecordReachesTheThreshold) {
  for (const BatchCase& c : kBatchCases) {
    SCOPED_TRACE(c.name);
    this->probe = std::make_shared<Probe>();
    this->transport = std::make_shared<typename TypeParam::Fake>(this->probe);
    this->probe->limit = c.limit;
    this->startLink();
    for (size_t i = 1; i <= c.batchRecords; ++i) this->link->observe(this->record(static_cast<uint32_t>(i), 100));
    this->link->observe(this->record(100, c.nextSize));
    ASSERT_TRUE(this->probe->waitLimitQueries(static_cast<int>(c.batchRecords) + 1));
    // No timer: what the next record left in the batch stays there.
    const size_t beforeFlush = c.batches.size() - 1;
    ASSERT_TRUE(this->probe->waitBatches(beforeFlush));
    EXPECT_EQ(this->probe->batches(),
              std::vector<std::vector<uint32_t>>(c.batches.begin(), c.batches.begin() + beforeFlush));

    this->flush(200);
    ASSERT_TRUE(this->probe->waitLastSent(c.batches.back().back()));
    EXPECT_EQ(this->probe->batches(), c.batches);
    this->link.reset();
  }
}

TYPED_TEST(MetricsLinkTest, DropsRecordsAndTheBatchWhileThePeerIsAway) {
  this->probe->connected = false;
  this->startLink();
  this->link->observe(typename TypeParam::Record());  // empty: ignored
  this->link->observe(this->record(1));
  this->link->observe(this->record(2));
  ASSERT_TRUE(this->probe->waitConnectedQueries(2));

  this->probe->connected = true;
  this->link->observe(this->record(3));
  this->link->observe(this->record(4));
  ASSERT_TRUE(this->probe->waitLimitQueries(2));
  this->probe->connected = false;
  this->link->observe(this->record(5));
  ASSERT_TRUE(this->probe->waitConnectedQueries(5));

  this->probe->connected = true;
  this->link->observe(this->record(6));
  this->flush(7);
  ASSERT_TRUE(this->probe->waitLastSent(6));
  EXPECT_EQ(this->probe->batches(), (std::vector<std::vector<uint32_t>>{{6}}));
  EXPECT_EQ(this->probe->snapshot().connectedQueries, 7);
}

TYPED_TEST(MetricsLinkTest, ADestroyedTransportGivesTheErrorLinePerRecordAndNothingIsSent) {
  std::weak_ptr<typename TypeParam::Transport> gone = this->transport;
  this->transport.reset();
  this->link = std::make_unique<typename TypeParam::Link>(gone);
  for (uint32_t marker = 1; marker <= 3; ++marker) this->link->observe(this->record(marker, 100));
  ASSERT_TRUE(this->log.waitFor(kMissingTransport, 3));
  this->link.reset();
  EXPECT_EQ(this->log.count(kMissingTransport), 3u);
  for (const test::LogLine& line : this->log.lines()) {
    if (line.text.find(kMissingTransport) == std::string::npos) continue;
    EXPECT_EQ(line.level, kLogError);
    EXPECT_EQ(line.tag, kTagTransport);
  }
  const LinkCalls calls = this->probe->snapshot();
  EXPECT_EQ(calls.connectedQueries + calls.limitQueries, 0);
  EXPECT_TRUE(calls.batches.empty());
}

// A peer without room for datagrams (a limit within the margin) while
// connected: no batch could ever leave, so none is kept growing, and the
// records of that time never go out once the room appears.
TYPED_TEST(MetricsLinkTest, NoBatchGrowsWhileTheLimitLeavesNoRoom) {
  for (const uint32_t limit : {0u, static_cast<uint32_t>(kMetricsLinkDatagramMargin) - 1}) {
    SCOPED_TRACE(limit);
    this->probe = std::make_shared<Probe>();
    this->transport = std::make_shared<typename TypeParam::Fake>(this->probe);
    this->probe->limit = limit;
    this->startLink();
    constexpr uint32_t kHeld = 50;  // far beyond one datagram together
    for (uint32_t marker = 1; marker <= kHeld; ++marker) this->link->observe(this->record(marker, 100));
    ASSERT_TRUE(this->probe->waitLimitQueries(static_cast<int>(kHeld)));
    EXPECT_TRUE(this->probe->batches().empty());

    this->probe->limit = kDatagramLimit;
    this->link->observe(this->record(100));
    this->flush(101);
    ASSERT_TRUE(this->probe->waitLastSent(100));
    EXPECT_EQ(this->probe->batches(), (std::vector<std::vector<uint32_t>>{{100}}));
    this->link.reset();
  }
}

TYPED_TEST(MetricsLinkTest, DestructionWhileWaitingReturnsPromptlyAndSendsNothing) {
  this->startLink();
  this->link->observe(this->record(1, 100));
  ASSERT_TRUE(this->probe->waitLimitQueries(1));
  auto destroyed = std::async(std::launch::async, [this] { this->link.reset(); });
  ASSERT_EQ(destroyed.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(this->probe->batches().empty());

  // Also while the thread is between records: right after construction, and
  // right after a send, while it still finishes that pass. Repeated so that
  // the destructor meets the thread at each spot before its wait.
  this->probe->limit = kFlushLimit;
  auto racing = std::async(std::launch::async, [this] {
    for (uint32_t i = 1; i <= 200; ++i) {
      this->startLink();
      if (i % 2 == 0) {
        this->link->observe(this->record(i));
        this->link->observe(this->record(i));
        if (!this->probe->waitBatches(i / 2)) return;
      }
      this->link.reset();
    }
  });
  ASSERT_EQ(racing.wait_for(kHangGuard), std::future_status::ready);
}

TYPED_TEST(MetricsLinkTest, StopSendingReleasesTheTransportAtOnceAndSendsNothingMore) {
  this->startLink();
  this->link->observe(this->record(1));
  ASSERT_TRUE(this->probe->waitLimitQueries(1));
  EXPECT_EQ(this->transport.use_count(), 2);  // the test's and the sending thread's

  this->link->stopSending();
  EXPECT_EQ(this->transport.use_count(), 1);
  this->probe->limit = kFlushLimit;
  for (uint32_t marker = 2; marker <= 4; ++marker) this->link->observe(this->record(marker));
  this->link->stopSending();
  this->link.reset();
  const LinkCalls calls = this->probe->snapshot();
  EXPECT_EQ(calls.limitQueries, 1);
  EXPECT_TRUE(calls.batches.empty());
}

TYPED_TEST(MetricsLinkTest, AFullQueueDropsTheOldestRecordsWithOneWarningPerRun) {
  this->startLink();
  uint32_t next = 1;
  int processed = 0;  // records that reached the batching decision
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    this->probe->limit = kDatagramLimit;
    this->probe->valve.close();
    const uint32_t held = next++;
    this->link->observe(this->record(held));
    ASSERT_TRUE(this->probe->valve.waitHeld());

    // The reporting thread never waits: these all return while the sending
    // thread is held, and the first `overflow` of them give way.
    const uint32_t overflow = run == 1 ? 5 : 1;
    const uint32_t first = next;
    const uint32_t last = first + static_cast<uint32_t>(kMetricsLinkMaxQueuedRecords) + overflow - 1;
    for (; next <= last; ++next) this->link->observe(this->record(next));
    this->probe->valve.open();
    processed += 1 + static_cast<int>(kMetricsLinkMaxQueuedRecords);
    ASSERT_TRUE(this->probe->waitLimitQueries(processed));
    this->flush(next++);
    ++processed;
    ASSERT_TRUE(this->probe->waitLastSent(last));

    std::vector<uint32_t> expected{held};
    for (uint32_t marker = first + overflow; marker <= last; ++marker) expected.push_back(marker);
    std::vector<uint32_t> sent;
    for (const auto& batch : this->probe->batches()) {
      for (uint32_t marker : batch) {
        if (marker >= held) sent.push_back(marker);
      }
    }
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(this->log.count(kQueueFull), static_cast<size_t>(run));
  }
  EXPECT_TRUE(this->log.contains(kLogWarn, kQueueFull));
}

// --- through the real transports on loopback --------------------------------

// Every record that a metrics object shows its observers, in order.
template <typename Observer, typename Record>
class RecordCollector : public Observer, public test::EventLog<std::vector<Record>> {
 public:
  void observe(const Record& record) override {
    this->record([&](std::vector<Record>& records) { records.push_back(record); });
  }
};

struct LoopbackEvents {
  int connected = 0;
  // What the application received: the records of each message, in order,
  // and whether each message carried anything else.
  std::vector<std::string> records;  // serialized
  uint32_t lastMarker = 0;
  bool onlyRecords = true;
};

class LoopbackHostApp : public TransportHost::Delegate, public test::EventLog<LoopbackEvents> {
 public:
  void onConnected() override { record([](LoopbackEvents& e) { ++e.connected; }); }
  void onMessageReceived(const UpstreamMessage& message) override {
    record([&](LoopbackEvents& e) {
      for (const ClientFrameMetrics& r : message.client_frame_metrics()) {
        e.records.push_back(r.SerializeAsString());
        e.lastMarker = r.rendered_frame_id();
      }
      e.onlyRecords = e.onlyRecords && message.message_id() == 0 && !message.has_media_events() &&
                      message.ByteSizeLong() + 4 <= 1200;
    });
  }
  void onDisconnected() override {}
};

class LoopbackClientApp : public TransportClient::Delegate, public test::EventLog<LoopbackEvents> {
 public:
  void onConnected() override { record([](LoopbackEvents& e) { ++e.connected; }); }
  void onMessageReceived(std::unique_ptr<DownstreamMessage> message) override {
    record([&](LoopbackEvents& e) {
      for (const HostFrameMetrics& r : message->host_frame_metrics()) {
        e.records.push_back(r.SerializeAsString());
        e.lastMarker = r.rendered_frame_id();
      }
      e.onlyRecords = e.onlyRecords && !message->has_video() && !message->has_audio() &&
                      message->ByteSizeLong() + 4 <= 1200;
    });
  }
  void onDisconnected(bool) override {}
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}
};

// A host from the factory, with its certificate pair in a directory of the
// test's own that also trusts the clients' PKI, and a client from the
// factory whose certificate names the one UUID the host allows. Each side
// has recording metrics in the test's temporary directory.
class MetricsLinkLoopbackTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kRecords = 200;  // a few batches
  // A record takes at least 4 bytes in a batch, so that many more send the
  // batch that holds the last of kRecords (a batch leaves only when the next
  // record would not fit). All of them together stay below the 8 datagrams
  // that the transport queues.
  static constexpr uint32_t kFollowers = 1168 / 4;

  void SetUp() override {
    const std::filesystem::path config = dir.path() / "host";
    std::filesystem::create_directories(config);
    pki.writeTrustDirectory((config / kRootCaDirName).string());
    pki.issueLeaf(std::string("host")).writeFiles(config.string(), "server");
    ASSERT_TRUE(hostMetrics->openFile((dir.path() / "host-metrics").string(), true));
    ASSERT_TRUE(clientMetrics->openFile((dir.path() / "client-metrics").string(), true));

    host = transport_factory_internal::createHostIn({config.string()}, hostMetrics, true, {"0a1b-22cd"});
    ASSERT_NE(host, nullptr);

    const test::CertificateFiles clientFiles =
        pki.issueLeaf(std::string("device;UUID=0A1B-22CD;")).writeFiles(dir.path().string(), "client");
    auto builder = std::make_shared<SslContextBuilder>();
    builder->setVerifyCert(true)
        .setVerifyLocation(pki.writeTrustDirectory((dir.path() / "trust").string()))
        .setCertLocation(clientFiles.certPath)
        .setPrivateKeyLocation(clientFiles.keyPath)
        .setPKeyProvider(provider);
    client = TransportFactory::createClient(clientMetrics, builder);
    ASSERT_NE(client, nullptr);
  }

  // Both sides heard that the connection is up.
  void connect() {
    const test::UdpSockets before = test::boundUdpSockets();
    ASSERT_TRUE(host->start("127.0.0.1:0", hostApp));
    const uint16_t port = test::newUdpPort(before);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(client->connect("127.0.0.1:" + std::to_string(port), clientApp));
    ASSERT_TRUE(clientApp->waitFor([](const LoopbackEvents& e) { return e.connected == 1; }, kHangGuard));
    ASSERT_TRUE(hostApp->waitFor([](const LoopbackEvents& e) { return e.connected == 1; }, kHangGuard));
  }

  // Reports kRecords records marked 1, 2, ... through `report`, and the
  // followers that send them all, and waits until the peer has the one
  // marked kRecords. The peer's records are then the first ones that the
  // metrics showed their observers, in order.
  template <typename Collector, typename App, typename Report>
  void expectRecordsReachThePeer(Collector& observed, App& peer, Report report) {
    for (uint32_t marker = 1; marker <= kRecords + kFollowers; ++marker) report(marker);
    ASSERT_TRUE(peer.waitFor([](const LoopbackEvents& e) { return e.lastMarker >= kRecords; }, kHangGuard));
    const LoopbackEvents received = peer.snapshot();
    EXPECT_TRUE(received.onlyRecords);

    const auto shown = observed.snapshot();
    ASSERT_LE(received.records.size(), shown.size());
    for (size_t i = 0; i < received.records.size(); ++i) {
      ASSERT_EQ(received.records[i], shown[i].SerializeAsString()) << "record " << i;
    }
  }

  test::ScopedTmpDir dir;
  test::LogCapture log;
  test::TestPki pki;
  const std::shared_ptr<PKeyProvider> provider = std::make_shared<FilesystemPKeyProvider>();
  std::shared_ptr<ProtoHostMetrics> hostMetrics = std::make_shared<ProtoHostMetrics>();
  std::shared_ptr<ProtoClientMetrics> clientMetrics = std::make_shared<ProtoClientMetrics>();
  std::shared_ptr<LoopbackHostApp> hostApp = std::make_shared<LoopbackHostApp>();
  std::shared_ptr<LoopbackClientApp> clientApp = std::make_shared<LoopbackClientApp>();
  // The client goes first, so that its disconnection reaches a live host;
  // a registered link keeps its transport until its metrics end.
  std::shared_ptr<TransportHost> host;
  std::shared_ptr<TransportClient> client;
};

TEST_F(MetricsLinkLoopbackTest, ClientRecordsReachTheHostInUpstreamDatagrams) {
  auto observed = std::make_shared<RecordCollector<ClientFrameStatsObserver, ClientFrameMetrics>>();
  clientMetrics->addObserver(std::make_shared<ClientMetricsLink>(client));
  clientMetrics->addObserver(observed);
  connect();
  expectRecordsReachThePeer(*observed, *hostApp,
                            [&](uint32_t marker) { clientMetrics->FrameDecodeStart(RenderedFrameId(marker)); });
}

TEST_F(MetricsLinkLoopbackTest, HostRecordsReachTheClientInDownstreamDatagrams) {
  auto observed = std::make_shared<RecordCollector<HostFrameStatsObserver, HostFrameMetrics>>();
  hostMetrics->addObserver(std::make_shared<HostMetricsLink>(host));
  hostMetrics->addObserver(observed);
  connect();
  expectRecordsReachThePeer(*observed, *clientApp,
                            [&](uint32_t marker) { hostMetrics->LayerCommitStart(RenderedFrameId(marker), 0.5f); });
}

}  // namespace
}  // namespace velto::remote
