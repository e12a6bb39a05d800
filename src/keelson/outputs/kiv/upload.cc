// The upload of one file section. The section is read by absolute position
// from a descriptor of the output's own (a dup of the event's, so the
// pipeline may close the event's handle at any time), encoded by the
// client's one encoder on a task of its own and handed over through a
// synchronous pipe; the main loop cuts bodies from the encoded stream.
// Every request (the done marker's too) is aborted when no byte moved for
// the connection time-out, once that time has passed since it began (the
// multipart road too, whose own time-out is none) and when done is raised;
// a success's body that nobody needs is drained within a small bound or cut
// off, and one that cannot be read is a client error, retried as a lost
// answer. The main loop waits on "worker or done" and "result or done", and
// the part tasks are joined before the call returns.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include "base/format.h"
#include "keelson/common/chan/chan.h"
#include "keelson/logp/logp.h"
#include "keelson/outputs/kiv/kiv.h"
#include "platform/syserror.h"
#include "platform/thread.h"
#include "tvcsdk/kiv/api/codec.h"
#include "tvcsdk/tvc/errors.h"

namespace keelson::outputs::kiv {

namespace chan = common::chan;
namespace api = tvcsdk::kiv::api;
namespace tvc = tvcsdk::tvc;

namespace {

constexpr std::string_view kSelector = "kiv";
constexpr std::chrono::seconds kAbortOnCloseSeconds{2};
constexpr std::chrono::nanoseconds kAbortOnClose = kAbortOnCloseSeconds;

// The requests of one upload: each attempt aborted when no byte moved for
// limit, when limit has passed since it began (a body that trickles moves
// all the time), and once st is raised.
class uploadClient final : public tvc::Client {
 public:
  uploadClient(tvc::Client& inner, std::chrono::seconds limit, std::stop_token st)
      : inner_(inner), limit_(limit), st_(std::move(st)) {}
  tvc::TvcClientConfiguration& GetTvcClientConfig() override { return inner_.GetTvcClientConfig(); }
  base::Status SendRequest(tvc::TvcRequest& req, tvc::TvcResponse& resp) override {
    if (limit_.count() > 0) {
      req.SetStallTimeout(limit_);
      req.SetTimeLimit(limit_);
    }
    if (st_.stop_possible()) req.SetStopToken(st_);
    return inner_.SendRequest(req, resp);
  }

 private:
  tvc::Client& inner_;
  std::chrono::seconds limit_;
  std::stop_token st_;
};

std::chrono::seconds StallOf(std::int64_t millis) { return std::chrono::seconds(millis > 0 ? millis / 1000 : 0); }

// Sets the connection time-out to none and gives the old value back.
class noTimeout {
 public:
  explicit noTimeout(tvc::SharedMillis& v) : v_(v), saved_(v.Load()) { v_.Store(0); }
  ~noTimeout() { v_.Store(saved_); }
  noTimeout(const noTimeout&) = delete;
  noTimeout& operator=(const noTimeout&) = delete;
  std::int64_t Saved() const { return saved_; }

 private:
  tvc::SharedMillis& v_;
  std::int64_t saved_;
};

// Up to max bytes of r; EOF when nothing came. The buffer starts at the
// expected size (so a full body is read without a copy) and grows beyond
// it only as the stream delivers.
base::Result<std::string> ReadUpTo(base::ByteSource& r, std::int64_t max, std::int64_t expected) {
  std::string buf;
  std::size_t n = 0;
  const auto limit = static_cast<std::size_t>(max);
  buf.resize(std::min(limit, static_cast<std::size_t>(std::max<std::int64_t>(expected, kCopyPiece))));
  while (n < limit) {
    if (n == buf.size()) buf.resize(std::min(limit, 2 * buf.size()));
    const base::IoResult got = r.Read(std::span<char>(buf.data() + n, buf.size() - n));
    n += got.n;
    if (got.err) {
      if (got.err->Is(base::ErrEOF())) break;
      return base::Unexpected(*got.err);
    }
  }
  if (n == 0) return base::Unexpected(base::ErrEOF());
  buf.resize(n);
  return buf;
}

struct partResult {
  int part = 0;
  std::string etag;
  bool ok = false;
};

struct partJob {
  int part = 0;
  tvc::Body body;
};

// The part tasks of one upload: `workers` threads fed through a rendezvous
// channel, so a send waits exactly until a task is free; closed and joined
// on destruction.
class partPool {
 public:
  partPool(std::int64_t workers, std::function<void(partJob&)> fn) : jobs_(0) {
    for (std::int64_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this, fn] {
        platform::SetThreadName("kiv-part");
        while (auto job = jobs_.Recv()) fn(*job);
      });
    }
  }
  ~partPool() {
    jobs_.Close();
    for (auto& t : threads_) t.join();
  }
  partPool(const partPool&) = delete;
  partPool& operator=(const partPool&) = delete;
  chan::Chan<partJob>& Jobs() { return jobs_; }

 private:
  chan::Chan<partJob> jobs_;
  std::vector<std::thread> threads_;
};

std::int64_t AlignMiB(std::int64_t v) { return (v + kMiB - 1) / kMiB * kMiB; }
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

PartPlan PlanParts(std::int64_t length, std::int64_t multipartSize, bool encoded, std::int64_t maxParallel,
                   std::int64_t maxParts) {
  PartPlan p;
  p.partSize = AlignMiB(multipartSize);
  p.estimate = CeilDiv(length, p.partSize);
  if (p.estimate > maxParts) {
    p.partSize = AlignMiB(CeilDiv(length, maxParts));
    p.estimate = encoded ? maxParts : CeilDiv(length, p.partSize);
  }
  p.workers = std::clamp<std::int64_t>(maxParallel, 1, p.estimate);
  return p;
}

base::Result<client::SharedFile> client::holdFile(const message& msg) const {
  const int fd = msg.file->Dup();
  if (fd < 0) return base::Unexpected(platform::SysError("dup", msg.path, errno));
  return std::make_shared<const common::file::File>(fd, msg.path);
}

base::Status client::checkFile(const common::file::File& f, std::int64_t offset, std::int64_t size) const {
  auto st = f.Stat();
  if (!st) return base::Unexpected(st.error());
  if (static_cast<std::int64_t>(st->st_size) < offset + size) {
    const auto id = common::file::GetOSState(*st);
    return base::Unexpected(base::Sprintf("file has been truncated, %s, %s", f.Name(),
                                          base::Sprintf("{IdxHi:%d IdxLo:%d Vol:%d}", id.IdxHi, id.IdxLo, id.Vol)));
  }
  return {};
}

std::int64_t client::joinEncoder() {
  std::lock_guard lock(encMu_);
  if (encoderTask_.joinable()) encoderTask_.join();
  return encoded_ ? *encoded_ : 0;
}

std::shared_ptr<PipeReader> client::createEncodeFlow(SharedFile f, std::int64_t offset, std::int64_t size) {
  std::lock_guard lock(encMu_);
  // The encoder is reset only once its last task ended.
  if (encoderTask_.joinable()) encoderTask_.join();
  Pipe pipe = NewPipe();
  encoder_->ResetWriter(*pipe.writer);
  encoded_ = std::make_shared<std::int64_t>(0);
  encoderTask_ = std::thread([enc = encoder_.get(), w = pipe.writer, f = std::move(f), offset, size,
                              count = encoded_] {
    platform::SetThreadName("kiv-encode");
    std::string piece(std::min<std::int64_t>(size, static_cast<std::int64_t>(kCopyPiece)), '\0');
    std::optional<base::Error> err;
    std::int64_t done = 0;
    while (done < size) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, kCopyPiece));
      const ssize_t n = ::pread(f->Fd(), piece.data(), want, offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = platform::SysError("read", f->Name(), errno);
        break;
      }
      if (n == 0) break;  // the file ended early: the count tells
      const base::IoResult wr = enc->Write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
      done += static_cast<std::int64_t>(wr.n < static_cast<std::size_t>(n) ? wr.n : static_cast<std::size_t>(n));
      if (wr.err) {
        err = *wr.err;
        break;
      }
    }
    *count = done;
    (void)enc->Close();
    w->Close(std::move(err));
  });
  return pipe.reader;
}

base::Result<std::optional<tvc::Body>> client::newBodyFromSectionFile(const message& msg) {
  auto f = holdFile(msg);
  if (!f) return base::Unexpected(f.error());
  if (auto st = checkFile(**f, msg.offset, msg.length); !st) return base::Unexpected(st.error());
  auto reader = createEncodeFlow(*f, msg.offset, msg.length);
  const std::int64_t limit = kivClient_.MultipartSize + kMiB;
  // One byte past the limit tells a section that does not fit.
  // An encoded section a little longer than the raw one still fits at once.
  auto bytes = ReadUpTo(*reader, limit + 1, msg.length + 64 * 1024);
  if (!bytes && !bytes.error().Is(base::ErrEOF())) {
    reader->Close();
    joinEncoder();
    return base::Unexpected(bytes.error());
  }
  if (bytes && static_cast<std::int64_t>(bytes->size()) > limit) {
    reader->Close();
    joinEncoder();
    return base::Unexpected(base::Sprintf("encoded section too large: %d > %d", bytes->size(), limit));
  }
  const std::int64_t count = joinEncoder();
  if (count != msg.length) return base::Unexpected(base::Sprintf("error size: %d != %d from reader", count, msg.length));
  if (!bytes) return std::optional<tvc::Body>();
  auto body = tvc::NewBodyFromBytes(std::move(*bytes));
  if (!body) return base::Unexpected(body.error());
  return std::optional<tvc::Body>(std::move(*body));
}

bool client::rateLimitWait(std::int64_t bytes, std::chrono::steady_clock::time_point start) {
  if (rateLimit_ <= 0 || bytes <= 0) return true;
  const auto target = std::chrono::duration<double>(static_cast<double>(bytes) / (static_cast<double>(rateLimit_) * 1024));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed >= target) return true;
  return hooks_.sleeper(std::chrono::duration_cast<std::chrono::nanoseconds>(target - elapsed), done_.get_token());
}

base::Result<std::string> client::PutObjectFromFile(const message& msg) {
  logp::L().Infof("start put object: %s", msg.object);
  auto body = newBodyFromSectionFile(msg);
  if (!body) return base::Unexpected(body.error());
  const auto start = std::chrono::steady_clock::now();
  if (closed()) return base::Unexpected(ErrClientClosed());
  uploadClient put(kivClient_, StallOf(kivClient_.GetTvcClientConfig().ConnectionTimeoutInMillis.Load()),
                   done_.get_token());
  auto etag = api::PutObject(put, bucket_, msg.object, *body ? &**body : nullptr, nullptr);
  if (!etag) {
    if (closed()) return base::Unexpected(ErrClientClosed());
    return base::Unexpected(etag.error());
  }
  // A sleep cut short by done still leaves the object sent.
  (void)rateLimitWait(*body ? (*body)->Size() : 0, start);
  logp::L().Infof("finished put object: %s", msg.object);
  return *etag;
}

base::Status client::sendDone(const message& msg) {
  auto body = tvc::NewBodyFromBytes("");
  if (!body) return base::Unexpected(body.error());
  uploadClient put(kivClient_, StallOf(kivClient_.GetTvcClientConfig().ConnectionTimeoutInMillis.Load()),
                   done_.get_token());
  auto etag = api::PutObject(put, bucket_, msg.done, &*body, nullptr);
  if (!etag) return base::Unexpected(etag.error());
  return {};
}

base::Status client::UploadSuperFile(const message& msg) {
  logp::L().Infof("start upload super file: %s", msg.object);
  noTimeout no_timeout(kivClient_.GetTvcClientConfig().ConnectionTimeoutInMillis);
  const std::int64_t length = msg.length;
  if (length > kMaxSectionSize) return base::Unexpected(base::Error("the size should not be greater than 5TB"));
  if (length < kMiB || kivClient_.MultipartSize < kMiB) {
    return base::Unexpected(base::Error("multipart size should not be less than 1MB"));
  }
  const std::int64_t maxParts = hooks_.maxParts;
  const auto [partSize, estimate, workers] =
      PlanParts(length, kivClient_.MultipartSize, !encoder_->GetCodec().empty(), kivClient_.MaxParallel, maxParts);

  const std::chrono::seconds stall = StallOf(no_timeout.Saved());
  const std::stop_token done = done_.get_token();
  // Part requests end on done and on the upload's own failure.
  std::stop_source cancel;
  std::stop_callback onDone(done, [&cancel] { cancel.request_stop(); });
  uploadClient control(kivClient_, stall, done);
  uploadClient parts(kivClient_, stall, cancel.get_token());

  const api::InitiateMultipartUploadArgs initArgs{};
  auto init = api::InitiateMultipartUpload(control, bucket_, msg.object, "", &initArgs);
  if (!init) {
    if (closed()) return base::Unexpected(ErrClientClosed());
    return base::Unexpected(init.error());
  }
  const std::string uploadId = init->UploadId;

  // Room for every part the limit allows, so a part task never waits to report.
  chan::Chan<partResult> results(static_cast<std::size_t>(maxParts));
  chan::Chan<base::Error> errors(static_cast<std::size_t>(maxParts));
  std::shared_ptr<PipeReader> reader;
  std::optional<partPool> pool;
  const auto fail = [&](base::Error err) -> base::Status {
    // A part request cut short by done fails as well: that is the closed outcome.
    if (closed()) err = ErrClientClosed();
    if (reader) reader->Close();
    cancel.request_stop();
    pool.reset();
    joinEncoder();
    // On close (before or during the abort) the abort still goes out, but a
    // service that does not answer holds the stop for kAbortOnClose at
    // most, retries included.
    std::stop_source abortStop;
    std::jthread abortTimer([&abortStop, done = done_.get_token()](std::stop_token ended) {
      platform::SetThreadName("kiv-abort");
      std::stop_source woken;
      std::stop_callback onDone(done, [&woken] { woken.request_stop(); });
      std::stop_callback onEnd(ended, [&woken] { woken.request_stop(); });
      (void)common::backoff::SleepFor(std::chrono::hours(24 * 365), woken.get_token());
      if (!ended.stop_requested() && common::backoff::SleepFor(kAbortOnClose, ended)) abortStop.request_stop();
    });
    uploadClient abortClient(kivClient_, closed() ? std::min(stall, kAbortOnCloseSeconds) : stall,
                             abortStop.get_token());
    if (auto st = api::AbortMultipartUpload(abortClient, bucket_, msg.object, uploadId); !st) {
      logp::L().Errorf("AbortMultipartUpload error: %s", st.error());
    }
    return base::Unexpected(std::move(err));
  };

  auto f = holdFile(msg);
  if (!f) return fail(f.error());
  if (auto st = checkFile(**f, msg.offset, length); !st) return fail(st.error());
  reader = createEncodeFlow(*f, msg.offset, length);
  pool.emplace(workers, [&](partJob& job) {
    auto etag = api::UploadPart(parts, bucket_, msg.object, uploadId, job.part, &job.body, nullptr);
    if (etag) {
      results.TrySend(partResult{job.part, std::move(*etag), true});
    } else {
      results.TrySend(partResult{job.part, "", false});
      errors.TrySend(etag.error());
    }
  });

  const auto start = std::chrono::steady_clock::now();
  int partNumber = 1;
  std::int64_t total = 0;
  for (;;) {
    if (closed()) return fail(ErrClientClosed());
    auto bytes = ReadUpTo(*reader, partSize, partSize);
    if (!bytes && !bytes.error().Is(base::ErrEOF())) return fail(bytes.error());
    if (!bytes) {
      const std::int64_t count = joinEncoder();
      if (count != length) return fail(base::Error(base::Sprintf("error size: %d != %d from reader", count, length)));
      const int n = partNumber - 1;
      api::CompleteMultipartUploadArgs args;
      args.Parts.resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        auto got = results.Recv(done);
        if (!got) return fail(ErrClientClosed());
        if (!got.value->ok) {
          // The task reports its error right after its outcome.
          auto err = errors.Recv(done);
          return fail(err ? std::move(*err.value) : ErrClientClosed());
        }
        logp::Debug(kSelector, "upload part %d success, etag: %s", got.value->part, got.value->etag);
        args.Parts[static_cast<std::size_t>(got.value->part - 1)] = {got.value->part, std::move(got.value->etag)};
      }
      pool.reset();
      auto body = tvc::NewBodyFromBytes(api::ToJSONText(args));
      if (!body) return fail(body.error());
      auto completed = api::CompleteMultipartUpload(control, bucket_, msg.object, uploadId, &*body, &args);
      if (!completed) return fail(closed() ? ErrClientClosed() : completed.error());
      logp::L().Infof("finished upload super file: %s", msg.object);
      return {};
    }
    if (partNumber > maxParts) return fail(base::Error(base::Sprintf("too large file: %s", msg.path)));
    const auto size = static_cast<std::int64_t>(bytes->size());
    auto body = tvc::NewBodyFromBytes(std::move(*bytes));
    if (!body) return fail(body.error());
    // Waits for a free part task, or done.
    if (pool->Jobs().Send(partJob{partNumber, std::move(*body)}, done) != chan::Status::kOk) {
      return fail(ErrClientClosed());
    }
    if (auto err = errors.TryRecv()) return fail(std::move(*err.value));
    ++partNumber;
    total += size;
    (void)rateLimitWait(total, start);  // a wait cut by done ends at the check above
  }
}

}  // namespace keelson::outputs::kiv
