// Control interface of the GPU stand-in: the software libcuda.so.1 and
// libnvidia-encode.so.1 of lib/gpu_standin. Tests link the stand-in (target
// velto_gpu_standin) and call these functions directly; the code under test
// reaches the same stand-in through dlopen, so both see one state. These
// functions live in the stand-in libcuda.so.1 only: a program that must also
// run on the real drivers does not call them.
//
// Emulated machine: `setDeviceCount` devices (1 by default), each with the UUID
// `deviceUuid(i)` and the name `deviceName(i)`; CUDA driver version 12.2,
// context API version 3.2, NVENC API 11.1, maximum encode size 4096 x 4096.
// Device memory lives in host memory behind device addresses that the CPU
// cannot dereference. Each context has one default stream, run like an
// infinitely fast GPU: an operation queued on an idle stream has taken effect
// when the call that queued it returns; a semaphore wait for a value not yet
// reached blocks the stream's own worker thread (never the caller) until the
// renderer raises the counter, and every later operation of the stream runs
// behind it, on that worker. A stream wait that is still blocked after the
// hang guard (20 s by default) fails the context with
// CUDA_ERROR_LAUNCH_TIMEOUT.
//
// What the stand-in holds its clients to, as a driver would (a breach is an
// error result, or an entry in `violations()` where a real driver would fail
// later or corrupt data):
// - cuInit first; a current context for imports, allocations, copies,
//   events and semaphore operations (cuCtxCreate_v2 makes the new context
//   current; cuCtxDestroy_v2 pops it when it is on top); only the default
//   stream (0) exists.
// - A context is destroyed only when no thread has it on its context stack
//   any more but the destroying thread, on top: the driver leaves it current
//   everywhere else, and that thread's later calls find it destroyed.
// - A timeline semaphore is signalled only with a value above its current
//   value and above every signal of it still queued (Vulkan timeline values
//   strictly increase); cuSignalExternalSemaphoresAsync refuses any other
//   with CUDA_ERROR_INVALID_VALUE, and a signal that finds the value raised
//   past it by the time it runs is dropped; both are recorded as misuse.
// - An external semaphore is destroyed only once no wait or signal of it is
//   still queued on a stream: the driver requires them to have completed.
// - A successful import takes over its descriptor and closes it when the
//   object is destroyed (or its context is); a failed import leaves it alone.
// - Device memory is read when the stream reaches the operation, not when it
//   is queued; freed or destroyed memory is never read.
// - NVENC encode sizes are even for 4:2:0 streams (every codec configuration
//   but chromaFormatIDC 3), at initialisation and reconfiguration alike.
// - NVENC writes parameter sets only when asked (NV_ENC_PIC_FLAG_OUTPUT_SPSPPS,
//   or repeatSPSPPS on IDR pictures), not by itself on a first picture or
//   after a change of size; presets insert IDR pictures every
//   kPresetGopLength pictures. Unmapping an input and destroying a session
//   wait for the session's own queued encodes, not for the rest of the
//   stream.
// - NVENC structures must carry the API 11.1 struct versions; a resource is
//   mapped at most once at a time and unregistered only when unmapped; a
//   bitstream is readable between nvEncLockBitstream and
//   nvEncUnlockBitstream only (the data is scribbled over and freed at the
//   unlock); output encoded into a buffer must be locked before the next
//   picture is encoded into it; unimplemented function-list entries return
//   NV_ENC_ERR_UNIMPLEMENTED.
//
// Everything here is thread-safe. Call `reset()` at the start of each test.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ffnvcodec/nvEncodeAPI.h>

#include "file_id.h"

namespace velto::standin {

// CUDA driver result codes that the stand-in returns (the documented driver
// values; the dynlink header names only a few of them).
constexpr int kCudaSuccess = 0;
constexpr int kCudaErrorInvalidValue = 1;
constexpr int kCudaErrorOutOfMemory = 2;
constexpr int kCudaErrorNotInitialized = 3;
constexpr int kCudaErrorNoDevice = 100;
constexpr int kCudaErrorInvalidDevice = 101;
constexpr int kCudaErrorInvalidContext = 201;
constexpr int kCudaErrorOperatingSystem = 304;
constexpr int kCudaErrorInvalidHandle = 400;
constexpr int kCudaErrorNotReady = 600;
constexpr int kCudaErrorLaunchTimeout = 702;
constexpr int kCudaErrorNotSupported = 801;
constexpr int kCudaErrorUnknown = 999;

// gopLength and codec idrPeriod of every NVENC preset: like real presets, a
// finite key-frame interval, which the session honours unless the client
// sets both to NVENC_INFINITE_GOPLENGTH.
constexpr uint32_t kPresetGopLength = 250;

// Restores the defaults: one device, no injected failures, the default limits
// and hang guard, and empty records (signals, closed descriptors, sessions,
// violations). Objects that are still alive stay valid.
void reset();

// Number of devices that cuDeviceGetCount reports; 0 emulates a machine whose
// driver loads but finds no GPU (cuInit still succeeds).
void setDeviceCount(int count);

// Deterministic identity of device `ordinal`, as cuDeviceGetUuid and
// cuDeviceGetName report it.
std::array<uint8_t, 16> deviceUuid(int ordinal);
std::string deviceName(int ordinal);

// Makes the exported driver function `function` (its exported name, e.g.
// "cuImportExternalMemory", "cuCtxCreate_v2", "NvEncodeAPICreateInstance", or a
// function-list entry such as "nvEncReconfigureEncoder") return `result` (a
// CUresult or NVENCSTATUS) without any effect: the first `after` calls from now
// on behave normally, the `times` calls after them fail (times < 0: every
// later call fails). A later call for the same function replaces the rule.
void failCall(const std::string& function, int result, int times = 1, int after = 0);

// Highest NVENC API version that NvEncodeAPIGetMaxSupportedVersion reports and
// that sessions accept (11.1 by default).
void setMaxNvencApiVersion(uint32_t major, uint32_t minor);

// Largest encode size that sessions accept, for initialisation and
// reconfiguration alike (4096 x 4096 by default).
void setMaxEncodeSize(uint32_t width, uint32_t height);

// Number of encode sessions that may be open at once (< 0: no limit, the
// default). An open beyond it fails with NV_ENC_ERR_OUT_OF_MEMORY but still
// hands out a session handle, which counts as a live session until the
// client destroys it with nvEncDestroyEncoder; nothing else accepts it.
void setSessionLimit(int sessions);

// How long a stream wait may stay blocked before the context fails.
void setHangGuard(std::chrono::milliseconds guard);

// Values that the stand-in's streams signalled on the imported timeline
// semaphore whose memory is `semaphore`, in signalling order; a value is
// recorded before it reaches the semaphore's memory. Refused signals are not
// among them. Only the last kSignalWindow values of each semaphore are kept,
// so that a long run (a signal a frame) does not grow the records.
inline constexpr size_t kSignalWindow = 1024;
std::vector<uint64_t> signalledValues(FileId semaphore);

// Files of the descriptors that the stand-in took over with a successful
// import and has closed since (when the imported object or its context was
// destroyed), in closing order. Descriptors of failed imports are never
// taken over.
std::vector<FileId> closedDescriptors();

// Time the streams spent on work (copies and encodes; not on waits) since the
// last reset, to subtract the stand-in's own cost from a measurement.
std::chrono::nanoseconds deviceBusyTime();

// Stream waits currently blocked on a semaphore value not yet reached.
int blockedWaits();

// Blocks until at least `count` stream waits are blocked, or `timeout`
// passes; true in the first case. Lets a test observe "the encoder is waiting
// for the renderer" without sleeping.
bool waitForBlockedWaits(int count, std::chrono::milliseconds timeout);

// Blocks until cuStreamQuery has found a stream with work still to run at
// least `count` times since the last reset, or `timeout` passes; true in the
// first case. Lets a test see "the client is waiting for the GPU" and only
// then let the GPU finish.
bool waitForBusyStreamQueries(int count, std::chrono::milliseconds timeout);

// Objects alive now, for leak checks after the code under test is destroyed.
struct LiveObjects {
  int contexts = 0;
  int externalMemories = 0;
  int deviceAllocations = 0;  // mapped external buffers and cuMemAlloc* blocks
  int hostAllocations = 0;    // cuMemAllocHost_v2 blocks
  int semaphores = 0;
  int events = 0;
  int heldDescriptors = 0;  // imported descriptors the stand-in still owns
  int encoderSessions = 0;
  int registeredResources = 0;
  int mappedResources = 0;
  int bitstreamBuffers = 0;
  int lockedBitstreams = 0;
};
LiveObjects liveObjects();

// One NVENC session opened since the last reset.
struct EncoderSessionInfo {
  bool initialized = false;
  bool destroyed = false;
  // The parameters as last applied by nvEncInitializeEncoder or
  // nvEncReconfigureEncoder; `encodeConfig` is null, the configuration is
  // `config`.
  NV_ENC_INITIALIZE_PARAMS initializeParams{};
  NV_ENC_CONFIG config{};
  uint32_t reconfigurations = 0;  // successful nvEncReconfigureEncoder calls
  uint64_t pictures = 0;          // pictures encoded
  // What nvEncDestroyEncoder found still held and released on the client's
  // behalf: a kit that cleans up leaves all three at 0.
  uint32_t registeredAtDestroy = 0;
  uint32_t mappedAtDestroy = 0;
  uint32_t bitstreamBuffersAtDestroy = 0;
};
std::vector<EncoderSessionInfo> encoderSessions();

// API misuse that a real driver would not forgive (use of freed or destroyed
// memory, a timeline value signalled that does not increase it, a semaphore
// destroyed with work outstanding, ...), one line each, in order.
// The stand-in carries on where it safely can; tests expect this to be empty.
std::vector<std::string> violations();

}  // namespace velto::standin
