// Cost of one recording event on the reporting thread, and how many records
// per second the writer thread gets into the file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "metrics_files.h"
#include "proto_host_metrics.h"

namespace velto::remote {
namespace {

// What a metrics link does: copy the record.
class CopyingObserver : public HostFrameStatsObserver {
 public:
  void observe(const HostFrameMetrics& record) override {
    copy = record;
    benchmark::DoNotOptimize(copy);
  }
  HostFrameMetrics copy;
};

// The argument picks the case: 0 records with no observer, 1 adds one that copies each record, so
// the difference between the two results is the cost of observing.
void BM_RecordingEvent(benchmark::State& state) {
  test::ScratchDirectory scratch;
  ProtoHostMetrics metrics;
  if (state.range(0) != 0) metrics.addObserver(std::make_shared<CopyingObserver>());
  if (!metrics.openFile(scratch.path().string(), true)) {
    state.SkipWithError("cannot open the record file");
    return;
  }
  uint64_t frame = 0;
  // The pre-increment gives each event a new frame id, starting at 1.
  for (auto _ : state) metrics.FrameEncodeStart(RenderedFrameId(++frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordingEvent)->ArgName("observer")->Arg(0)->Arg(1);

void BM_WriterRecordsPerSecond(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  test::ScratchDirectory scratch;
  for (auto _ : state) {
    // Declared before the writer, so it is destroyed after it and outlives the hooks handed over
    // below.
    test::WriterProbe probe;
    ProtoMetricsBase writer("host_metrics.dat");
    writer.setWriterHooksForTesting(probe.hooks());
    for (uint32_t i = 0; i < records; ++i) {
      auto record = std::make_unique<HostFrameMetrics>();
      record->set_rendered_frame_id(i);
      record->set_encode_start_t(ProtoMetricsBase::getCurrentTimestamp());
      writer.write(std::move(record));
    }
    // All records are queued before the clock starts, so the measured span covers opening the file
    // and handling the backlog, not building the records.
    const auto start = std::chrono::steady_clock::now();
    if (!writer.openFile(scratch.path().string(), true) || !probe.waitHandled(records)) {
      state.SkipWithError("writer did not finish");
      return;
    }
    // UseManualTime takes the iteration's duration from this call; without it the setup above
    // would have no time to be set against.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // With 50000 records, an iteration of 0.1 s is reported as 500000 items per second.
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_WriterRecordsPerSecond)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::remote

BENCHMARK_MAIN();
