#pragma once

// The log harvester: reads one file (or standard input) from a given offset
// through its reader chain, turns each line into an event for the input's
// outlet and keeps the file's state current for the registrar.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <re2/re2.h>

#include "base/error.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/fiber/pool.h"
#include "keelson/common/mapstr.h"
#include "keelson/common/util.h"
#include "keelson/logp/task.h"
#include "keelson/reader/logline.h"
#include "keelson/reader/message.h"
#include "keelson/reader/readfile/encoding/encoding.h"
#include "marram/channel/channel.h"
#include "marram/harvester/harvester.h"
#include "marram/input/file/state.h"
#include "marram/input/log/config.h"
#include "marram/input/log/reader.h"
#include "marram/util/data.h"

namespace marram::input::log {

using PublishState = std::function<bool(util::Data)>;
using OutletFactory = std::function<std::shared_ptr<channel::Outleter>()>;

class Harvester final : public harvester::Harvester {
 public:
  ~Harvester() override;

  keelson::common::UUID ID() const override { return id_; }
  // Opens the source, checks it and builds the reader chain.
  base::Status Setup();
  // Reads until the harvester ends; an error only from the stop paths of
  // the registry.
  base::Status Run() override;
  // Returns once Run has finished; a harvester stopped before Run closes its
  // file and leaves a finished state in the input's table.
  void Stop() override;
  // Standard input blocks in its reads: it keeps a thread of its own.
  bool Pooled() const override { return config_.Forwarder.Type != "stdin"; }
  void RequestStop() override { closeDone(); }
  // Publishes the current state without an event.
  void SendStateUpdate();

  // Set by the input after creation, before Setup.
  void SetMeta(keelson::common::MapStr meta) { meta_ = std::move(meta); }
  // Where the last state goes when the state publisher no longer takes it
  // (the task is stopping) and lines skipped since the last event would
  // otherwise be read again after a restart: the input's outlet, which stays
  // open until its harvesters have ended.
  void SetStopOutlet(std::shared_ptr<channel::Outleter> o) { stopOutlet_ = std::move(o); }
  void SetOnTerminate(std::function<void()> f) { onTerminate_ = std::move(f); }
  void SetCallbackErr(std::function<void(const std::string&)> f) { callbackErr_ = std::move(f); }
  // The waits of the byte readers (tests scale them).
  void SetSleeper(Sleeper s) { sleeper_ = std::move(s); }
  const file::State& State() const { return state_; }

 private:
  friend base::Result<std::shared_ptr<Harvester>> NewHarvester(std::string taskID, const config& cfg,
                                                               file::State state, file::States* states,
                                                               PublishState publishState,
                                                               OutletFactory outletFactory);
  Harvester() = default;

  base::Status openFile();
  base::Status validateFile(File& f);
  base::Status newLogFileReader();
  file::State getState() const;
  // The event of a line; its state is the caller's to attach.
  util::Data onMessage(keelson::reader::Message& msg);
  util::Data onObjectMessage(const keelson::reader::Message& msg, file::State& s);
  bool shouldExportLine(std::string_view line) const;
  // Kept out of Run, whose frame lies under every event's publishing path:
  // a harvester at rest then touches one page of its fiber's stack. A
  // skipped line, the run's end, and an object reader's message with a
  // state of its own (false ends the run).
  [[gnu::noinline]] void logSkip(const base::Error& err, const keelson::reader::Message& msg, const std::string& path);
  [[gnu::noinline]] void logEnd(const base::Error& err, const std::string& path);
  [[gnu::noinline]] bool sendObject(harvester::Forwarder& forwarder, const keelson::reader::Message& msg,
                                    const std::string& path);
  bool sendEvent(harvester::Forwarder& forwarder, util::Data data);
  // Queues an item whose state is the harvester's own at offset, read at ts;
  // false once the outlet refused an item.
  bool sendEvent(util::Data data, std::int64_t offset, base::Timestamp ts);
  // Hands the queued items to the outlet in one call; false when it refused
  // one. The harvester's state then stands at the last item taken.
  bool flushPending();
  // Lines were skipped (filtered, unparsable) since the last item sent, so
  // the stored offset lags behind what was read.
  bool skipPending() const { return runState_ && skipEnd_ == state_.Offset && skipEnd_ != skipSent_; }
  // The byte reader ran out of data: the queued lines go out, then one
  // state-only update for a run of skipped lines after them.
  void onIdle();
  // Gives the room of an empty batch back to the thread's spare rooms.
  void releaseRoom();
  // Publishes the current state without an event; false when the state
  // publisher did not take it.
  bool publishState();
  // The container values put back into meta and the file meta every event
  // starts from: both fixed for a run.
  void prepareMeta();
  // Ends the run: done, the byte readers' waits and the run's outlet close,
  // and a last update gets kLastStateWait before it is cancelled.
  void closeDone();
  void cancelTimers();
  void closeReaders();
  void cleanup();
  void release();
  void gauge(std::string_view name, int delta) const;
  bool objectMode() const { return config_.LogSettings.OutType == "KIV"; }

  keelson::common::UUID id_;
  std::string taskID_;
  keelson::logp::TaskLog tlog_;
  keelson::logp::TaskLog debug_;  // "harvester"
  config config_;
  std::unique_ptr<FileSource> source_;
  keelson::common::chan::Chan<bool> done_{0};
  keelson::common::chan::WaitGroup stopWg_;
  std::mutex stopLock_;
  bool running_ = false;  // under stopLock_: Run got past its start
  std::once_flag releaseOnce_;
  file::State state_;
  file::States* states_ = nullptr;
  std::unique_ptr<Log> log_;
  std::unique_ptr<ReverseReader> reverse_;
  std::unique_ptr<base::ByteSource> nullCheck_;
  keelson::common::MapStr meta_;
  keelson::common::MapStr kept_;
  // {"meta_tags": file meta}, shared by the events of the run.
  keelson::common::MapStr runMeta_{nullptr};
  // The run's state without its offset, shared by the events of the run.
  std::shared_ptr<const file::State> runState_;
  static constexpr int kShareRenewal = 1024;
  int shareUses_ = 0;
  // Lines go to the outlet in batches while more are at hand; the batch is
  // handed over before the reader waits for the file to grow, so no line
  // waits behind a sleeping reader. Only where the reader waits on the
  // harvester's own thread: not for standard input, not with multiline.
  // The harvesters of an input publish through one client, one at a time,
  // and the one whose turn it is waits there for room in the queue: where
  // they read on several threads (max_procs above 1), large batches make
  // few hand-overs between them. Each hand-over wakes a reader that may
  // resume on another processor, its buffers and chunk cold there, so a
  // batch is as large as what the memory queue hands an output at once by
  // default (2048). A batch cut short gives its room back to
  // the thread, so a harvester at its file's end, or yielding its thread to
  // others, holds none, and the next one to read on that thread takes it
  // warm.
  static constexpr std::size_t kBatch = 2048;
  static constexpr std::size_t kBatchOneThread = 64;
  std::size_t batch_ = 1;
  std::vector<util::Data> pending_;
  std::vector<std::int64_t> pendingOffsets_;
  base::Timestamp pendingTs_;
  std::int64_t readOffset_ = 0;
  bool sendFailed_ = false;
  harvester::Forwarder* forwarder_ = nullptr;
  std::shared_ptr<keelson::reader::Reader> reader_;
  keelson::reader::readfile::encoding::EncodingFactory encodingFactory_;
  keelson::reader::readfile::encoding::EncodingPtr encoding_;
  OutletFactory outletFactory_;
  PublishState publishState_;
  std::function<void()> onTerminate_;
  std::function<void(const std::string&)> callbackErr_;
  // A filter that cannot be evaluated fails on every line: a few lines a
  // minute say so.
  keelson::reader::LogThrottle filterErrLog_;
  Sleeper sleeper_ = keelson::common::backoff::SleepFor;
  std::optional<RE2> dateRegex_;
  // Guards what closeDone touches from other threads.
  std::mutex closeMu_;
  bool closed_ = false;
  std::shared_ptr<channel::Outleter> runOutlet_;
  // close_timeout and the last update's deadline, set once Run has begun.
  std::shared_ptr<keelson::common::fiber::Timer> timer_;
  keelson::common::fiber::Timer::Id closeTimer_;
  keelson::common::fiber::Timer::Id lastStateTimer_;
  // The offset after the last skipped line, and the last such offset sent in
  // an update of its own; events cover the skipped lines before them.
  std::int64_t skipEnd_ = -1;
  std::int64_t skipSent_ = -1;
  // Run's thread and fiber, for the byte reader's idle call.
  std::thread::id runThread_;
  const keelson::common::fiber::Fiber* runFiber_ = nullptr;
  std::shared_ptr<channel::Outleter> stopOutlet_;
  std::stop_source lastStateCancel_;
};

// What of the reader chain can be checked from the settings alone: the JSON
// and filter stages are built without a source, so settings that would fail
// every harvester's set-up fail here, with the same texts.
base::Status checkReaderSettings(const config& cfg);

// "unknown encoding('%v')" for an encoding name not found.
base::Result<std::shared_ptr<Harvester>> NewHarvester(std::string taskID, const config& cfg, file::State state,
                                                      file::States* states, PublishState publishState,
                                                      OutletFactory outletFactory);

// The file mode as a permission text ("-rw-r--r--", "drwxr-xr-x", "prw-------").
std::string FileModeString(mode_t mode);

}  // namespace marram::input::log
