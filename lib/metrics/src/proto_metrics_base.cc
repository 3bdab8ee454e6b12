/*
 * Moves records from the reporting threads to a gzip file through a bounded queue and one writer
 * thread. write only enqueues; writingLoop takes records off, frames them with writeStream and, by
 * elapsed wall time, either closes, backs up and reopens the file or rotates it to a numbered
 * name. The queue has its own mutex, while fileMutex covers the output streams, so reporters do
 * not wait for file work. openFile has to succeed once to start the writer, and clearStorage and
 * the destructor stop and join it before they touch the streams.
 */
#include "proto_metrics_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "file_closer.h"
#include "log.h"
#include "private_files.h"
#include "velto_remote.pb.h"

namespace velto::remote {

namespace fs = std::filesystem;

namespace {

google::protobuf::io::GzipOutputStream::Options gzipOptions() {
  google::protobuf::io::GzipOutputStream::Options options;
  // Each reopening for append adds a new gzip member, and the gzip format allows several members
  // in a row in one file.
  options.format = google::protobuf::io::GzipOutputStream::GZIP;
  options.compression_level = 6;
  options.buffer_size = 65536;
  options.compression_strategy = Z_DEFAULT_STRATEGY;
  return options;
}

uint32_t recordType(const google::protobuf::Message& record) {
  const auto* descriptor = record.GetDescriptor();
  if (descriptor == ClientFrameMetrics::descriptor()) return METRICS_STRUCT_TYPE_CLIENT_FRAME_METRICS;
  if (descriptor == HostFrameMetrics::descriptor()) return METRICS_STRUCT_TYPE_HOST_FRAME_METRICS;
  return METRICS_STRUCT_TYPE_UNKNOWN;
}

// Whether `entry` is `fileName` followed by an optional "." and one digit
// from 1 to 9, then an optional ".bak": the names of the current file, its
// numbered files and their backups.
bool isOwnFile(const std::string& entry, const std::string& fileName) {
  // With host_metrics.dat as fileName, host_metrics.dat.3.bak leaves .3.bak, then .bak, and
  // matches; host_metrics.dat.12 leaves 2 and does not.
  if (entry.compare(0, fileName.size(), fileName) != 0) return false;
  std::string_view rest(entry);
  rest.remove_prefix(fileName.size());
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9') rest.remove_prefix(2);
  return rest.empty() || rest == ".bak";
}

}  // namespace

bool ProtoMetricsBase::InternalMessageQueue::enqueue(std::unique_ptr<google::protobuf::Message>&& record) {
  std::lock_guard<std::mutex> lock(mutex);
  bool startsDropping = false;
  // A full queue gives up its oldest record, so its size stays within kMaxQueuedRecords and
  // reporters never wait for room. Only the first drop of a run returns true, which limits write
  // to one warning per run.
  if (messages.size() >= kMaxQueuedRecords) {
    messages.pop();
    startsDropping = !dropping;
    dropping = true;
  }
  messages.push(std::move(record));
  condition.notify_one();
  return startsDropping;
}

bool ProtoMetricsBase::InternalMessageQueue::dequeueWait(std::unique_ptr<google::protobuf::Message>& out,
                                                         const std::chrono::milliseconds& timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  // The timeout lets an idle writer wake and look at stop, since setting stop does not notify the
  // condition.
  if (!condition.wait_for(lock, timeout, [this] { return !messages.empty(); })) return false;
  out = std::move(messages.front());
  messages.pop();
  // A new run of drops is reported only once the backlog has cleared.
  if (messages.empty()) dropping = false;
  return true;
}

ProtoMetricsBase::ProtoMetricsBase(std::string fileName) : fileName(std::move(fileName)) {}

ProtoMetricsBase::~ProtoMetricsBase() {
  stop = true;
  if (writer.joinable()) writer.join();
  std::lock_guard<std::mutex> lock(fileMutex);
  closeFile();
}

// Set the hooks before openFile starts the writer, which reads them without a lock.
void ProtoMetricsBase::setWriterHooksForTesting(WriterHooks testHooks) { hooks = std::move(testHooks); }

uint64_t ProtoMetricsBase::getCurrentTimestamp() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::system_clock::time_point ProtoMetricsBase::wallNow() const {
  return hooks.wallClock ? hooks.wallClock() : std::chrono::system_clock::now();
}

bool ProtoMetricsBase::openFile(const std::string& directory, bool removeOld) {
  return openFile(directory, removeOld, StartWriter::kIfNone);
}

bool ProtoMetricsBase::openFile(const std::string& directory, bool removeOld, StartWriter start) {
  // Below the temporary directory, the directories must be this user's own.
  std::error_code ec = createPrivateDirectories(directory);
  if (ec) {
    _stub_log(kTagMetrics, kLogError, "Unable to create metrics directory: %s error: %s", directory.c_str(), ec.message().c_str());
    return false;
  }
  outputDir = directory;
  filePath = outputDir / fileName;

  if (removeOld) {
    _stub_log(kTagMetrics, kLogDebug, "%s(%d) Removing old metrics located at %s on start.", __func__, __LINE__, outputDir.c_str());
    removeOldMetrics();
  }

  // The old streams point at one another, so they are taken down in order before rawOutput is
  // replaced. Neither openFile nor closeFile locks fileMutex: the writer calls them with it held,
  // and locking again would deadlock.
  closeFile();
  UniqueFd fd = openPrivateFile(filePath, removeOld ? PrivateFileMode::kTruncate : PrivateFileMode::kAppend, ec);
  if (!fd) {
    _stub_log(kTagMetrics, kLogError, "%s(%d) Failed to open the file to write metrics: %s", __func__, __LINE__, filePath.c_str());
    return false;
  }
  rawOutput = std::make_unique<google::protobuf::io::FileOutputStream>(fd.release());
  rawOutput->SetCloseOnDelete(true);
  gzipOutput = std::make_unique<google::protobuf::io::GzipOutputStream>(rawOutput.get(), gzipOptions());
  codedOutput = std::make_unique<google::protobuf::io::CodedOutputStream>(gzipOutput.get());

  // The writer itself reopens with kNo and so never touches its own thread object. Otherwise,
  // assigning over a joinable thread would end the process, and stop must be false before the new
  // loop first tests it.
  if (start == StartWriter::kIfNone && !writer.joinable()) {
    stop = false;
    writer = std::thread(&ProtoMetricsBase::writingLoop, this);
  }
  return true;
}

void ProtoMetricsBase::closeFile() {
  // From the top layer down: the coded stream gives back the unused part of its buffer, then Close
  // writes the gzip trailer. Without open streams this does nothing.
  codedOutput.reset();
  if (gzipOutput) {
    gzipOutput->Close();
    gzipOutput.reset();
  }
  // Writes out what it buffers, then closes the descriptor.
  rawOutput.reset();
}

void ProtoMetricsBase::removeOldMetrics() {
  const std::string name = fileName.string();
  std::error_code ec;
  fs::directory_iterator entries(outputDir, ec);
  if (ec) {
    _stub_log(kTagMetrics, kLogWarn, "%s(%d): Failed to list metrics directory (%s): %s", __func__, __LINE__, outputDir.c_str(), ec.message().c_str());
  }
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    if (!isOwnFile(path.filename().string(), name)) continue;
    std::error_code removeError;
    fs::remove(path, removeError);
    if (removeError) {
      _stub_log(kTagMetrics, kLogWarn, "%s(%d): Failed to remove old metrics file (%s). Error code: %d", __func__, __LINE__, path.c_str(), removeError.value());
    }
  }
  rotationIndex = 0;
}

bool ProtoMetricsBase::clearStorage() {
  // Once joined, the writer cannot race with the close below, and openFile finds no joinable
  // thread and so starts a fresh one.
  stop = true;
  if (writer.joinable()) writer.join();
  closeFile();
  return openFile(outputDir.string(), true);
}

void ProtoMetricsBase::write(std::unique_ptr<google::protobuf::Message>&& record) {
  if (messageQueue.enqueue(std::move(record))) {
    _stub_log(kTagMetrics, kLogWarn, "%s(%d): Metrics queue full, dropping the oldest records.", __func__, __LINE__);
  }
}

void ProtoMetricsBase::writingLoop() {
  auto lastFlush = wallNow();
  auto lastRotate = lastFlush;
  while (!stop) {
    std::unique_ptr<google::protobuf::Message> record;
    if (!messageQueue.dequeueWait(record, kDequeueTimeout) || !record) continue;

    std::unique_lock<std::mutex> lock(fileMutex);
    // The streams are missing when a reopening failed. The writer ends here, and clearStorage can
    // join it and start another.
    if (!codedOutput) {
      _stub_log(kTagMetrics, kLogWarn, "%s(%d): Can't report metrics the output file (%s) is not opened.", __func__, __LINE__, filePath.c_str());
      lock.unlock();
      record.reset();
      if (hooks.recordHandled) hooks.recordHandled();
      return;
    }
    if (writeStream(std::move(record))) {
      const auto now = wallNow();
      // Time is checked only after a record was written, so an idle sink neither rotates nor
      // flushes. When both are due, rotation is chosen.
      if (now - lastRotate >= kRotateTime) {
        rotateFiles();
        lastRotate = wallNow();
      } else if (now - lastFlush >= kFlushTime) {
        // Closing completes the gzip data, so the backup is a whole file; reopening without
        // removal then appends to the original.
        closeFile();
        createBackup(filePath);
        openFile(outputDir.string(), false, StartWriter::kNo);
        lastFlush = wallNow();
      }
    }
    lock.unlock();
    if (hooks.recordHandled) hooks.recordHandled();
  }
}

bool ProtoMetricsBase::writeStream(std::unique_ptr<google::protobuf::Message>&& record) {
  // ByteSizeLong also caches the sizes that both serializers below rely on, so the record must not
  // change in between. A record without content is skipped whole.
  const size_t size = record->ByteSizeLong();
  if (size == 0) return false;
  const auto length = static_cast<uint32_t>(size);
  // Each record is its length, its type and its bytes, both numbers four bytes little-endian. The
  // length leaves out those eight: a 20-byte record takes 28 before compression.
  codedOutput->WriteLittleEndian32(length);
  codedOutput->WriteLittleEndian32(recordType(*record));
  uint8_t* direct = codedOutput->GetDirectBufferForNBytesAndAdvance(static_cast<int>(length));
  // Null means the current buffer cannot take the record in one piece; the stream then writes it
  // across buffers.
  if (direct) {
    record->SerializeWithCachedSizesToArray(direct);
  } else {
    record->SerializeWithCachedSizes(codedOutput.get());
  }
  return true;
}

void ProtoMetricsBase::rotateFiles() {
  closeFile();
  // Indexes run from 1 to kRotationFiles and start over, replacing the oldest file. isOwnFile
  // accepts one digit, so kRotationFiles must stay at 9 or below.
  if (rotationIndex == kRotationFiles) rotationIndex = 0;
  const unsigned int index = ++rotationIndex;
  const fs::path target = (outputDir / fileName).string() + "." + std::to_string(index);

  std::error_code ec;
  if (fs::exists(target, ec)) fs::remove(target, ec);
  if (!ec) fs::rename(filePath, target, ec);
  if (ec) {
    _stub_log(kTagMetrics, kLogWarn, "%s(%d): Failed to rotate metrics file (%s) to (%s): %s", __func__, __LINE__, filePath.c_str(), target.c_str(), ec.message().c_str());
  }
  openFile(outputDir.string(), false, StartWriter::kNo);
}

namespace {

// Copies the whole of `source` into `target`.
std::error_code copyContents(int source, int target) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    for (ssize_t done = 0; done < got;) {
      // write may take less than asked: if 40000 of 65536 bytes go out, the next pass sends the
      // remaining 25536.
      const ssize_t put = ::write(target, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      done += put;
    }
  }
}

// The copy goes to a file that did not exist, then takes the backup's name
// in one step: whatever stood there (a link included) is replaced, never
// written through, and a reader never sees half a backup.
std::error_code copyToNewFile(const fs::path& file, const fs::path& backup, const fs::path& fresh) {
  UniqueFd source(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return {errno, std::generic_category()};
  std::error_code ec;
  UniqueFd target = openPrivateFile(fresh, PrivateFileMode::kCreateNew, ec);
  if (ec == std::errc::file_exists) {
    // Left behind by a copy that never reached its rename.
    ::unlink(fresh.c_str());
    target = openPrivateFile(fresh, PrivateFileMode::kCreateNew, ec);
  }
  if (!target) return ec;
  ec = copyContents(source.get(), target.get());
  // Closed by hand because close can report a late write error, which must stop the rename;
  // release keeps the UniqueFd from closing it again.
  if (!ec && ::close(target.release()) != 0) ec = {errno, std::generic_category()};
  if (!ec && ::rename(fresh.c_str(), backup.c_str()) != 0) ec = {errno, std::generic_category()};
  if (ec) ::unlink(fresh.c_str());
  return ec;
}

}  // namespace

bool createBackup(const fs::path& file) {
  const fs::path backup = file.string() + ".bak";
  const std::error_code ec = copyToNewFile(file, backup, backup.string() + ".new");
  if (ec) {
    _stub_log(kTagMetrics, kLogWarn, "%s(%d): Failed to copy metrics file (%s) to swap file (%s). Error code: %d", __func__, __LINE__, file.c_str(), backup.c_str(), ec.value());
    return false;
  }
  syncDirectory(file.parent_path());
  return true;
}

// Asks for the directory entry changed by the rename to reach the disk. Failure is ignored, and
// createBackup still returns true.
void syncDirectory(const fs::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace velto::remote
