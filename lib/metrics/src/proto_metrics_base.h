// Writes metrics records into a gzip-compressed record file from a thread of
// its own, so that reporting threads never touch the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/message.h>

#include "metrics_storage_ifc.h"

namespace velto::remote {

// File format: a sequence of gzip members, one per opening of the file, each
// ending at a record boundary. Decompressed, the file is a sequence of
// records: a 4-byte little-endian length N (never 0), a 4-byte little-endian
// record type (1 ClientFrameMetrics, 2 HostFrameMetrics, 0 other) and the N
// bytes of the serialized message.
//
// After a written record, once 5 seconds of wall-clock time have passed since
// the last such cycle, the writer closes the file, copies it to F".bak" and
// reopens it for appending; once 5 minutes have passed since the last
// rotation, it renames the file to the next of F".1" .. F".6" (reused in
// turn) and starts a new one. Without records, nothing is flushed.
class ProtoMetricsBase : public MetricsStorageIfc {
 public:
  static constexpr std::chrono::seconds kFlushTime{5};
  static constexpr std::chrono::duration<double, std::ratio<60>> kRotateTime{5.0};
  static constexpr std::chrono::milliseconds kDequeueTimeout{10};
  static constexpr unsigned int kRotationFiles = 6;
  // Records held while no writer drains the queue (or while it lags behind);
  // beyond this the oldest queued record is dropped for each new one.
  static constexpr size_t kMaxQueuedRecords = 65536;

  // Stores the name only: no file, no thread.
  explicit ProtoMetricsBase(std::string fileName);
  // Stops and joins the writer, then closes the file. Records still queued
  // are dropped; the file ends with a complete gzip member.
  ~ProtoMetricsBase() override;
  ProtoMetricsBase(const ProtoMetricsBase&) = delete;
  ProtoMetricsBase& operator=(const ProtoMetricsBase&) = delete;

  // Creates `directory`, deletes this writer's old files first if
  // `removeOld`, opens the record file (truncated if `removeOld`, appended to
  // otherwise) and starts the writer thread unless one exists. Returns false
  // after logging the cause.
  bool openFile(const std::string& directory, bool removeOld);

  // Stops the writer, deletes the record file with its numbered files and
  // backup, and starts again from an empty file. Records queued before the
  // call are written into the new file. Returns what reopening gave. Must
  // not run concurrently with itself or with destruction.
  bool clearStorage() override;

  // Queues `record` for the writer thread from any thread. Never waits for
  // file work.
  void write(std::unique_ptr<google::protobuf::Message>&& record);

  // The steady clock's time since its epoch, in whole microseconds.
  static uint64_t getCurrentTimestamp();

  // Test seam. `wallClock` replaces the system clock that times the two
  // periods; `recordHandled` runs on the writer thread once a record taken
  // from the queue has been dealt with (written, skipped or dropped). Set
  // before openFile.
  struct WriterHooks {
    std::function<std::chrono::system_clock::time_point()> wallClock;
    std::function<void()> recordHandled;
  };
  void setWriterHooksForTesting(WriterHooks hooks);

 private:
  class InternalMessageQueue {
   public:
    // Returns true when this call begins a run of drops at the bound.
    bool enqueue(std::unique_ptr<google::protobuf::Message>&& record);
    bool dequeueWait(std::unique_ptr<google::protobuf::Message>& out, const std::chrono::milliseconds& timeout);

   private:
    std::mutex mutex;
    std::queue<std::unique_ptr<google::protobuf::Message>, std::deque<std::unique_ptr<google::protobuf::Message>>>
        messages;
    std::condition_variable condition;
    bool dropping = false;
  };

  // The writer thread reopens with kNo: it must not read `writer`, which the
  // starting thread may still be assigning.
  enum class StartWriter { kIfNone, kNo };
  bool openFile(const std::string& directory, bool removeOld, StartWriter start);
  void closeFile();
  void removeOldMetrics();
  void writingLoop();
  // False when the record serializes to nothing and was not written.
  bool writeStream(std::unique_ptr<google::protobuf::Message>&& record);
  void rotateFiles();
  std::chrono::system_clock::time_point wallNow() const;

  std::mutex fileMutex;
  const std::filesystem::path fileName;
  std::filesystem::path outputDir;
  std::filesystem::path filePath;
  // Over the open file's descriptor, which it closes.
  std::unique_ptr<google::protobuf::io::FileOutputStream> rawOutput;
  std::unique_ptr<google::protobuf::io::GzipOutputStream> gzipOutput;
  // Null while no file is open.
  std::unique_ptr<google::protobuf::io::CodedOutputStream> codedOutput;
  InternalMessageQueue messageQueue;
  std::thread writer;
  std::atomic<bool> stop{false};
  // The numbered file of the last rotation; 0 for none since the clean-up.
  std::atomic<unsigned int> rotationIndex{0};
  WriterHooks hooks;
};

// Copies `file` to `file`".bak" through a new file that then replaces the
// backup, and syncs the directory entry.
bool createBackup(const std::filesystem::path& file);
// Syncs the directory's entries (not the files' contents); failures ignored.
void syncDirectory(const std::filesystem::path& directory);

}  // namespace velto::remote
