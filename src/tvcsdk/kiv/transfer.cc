// The composite transfers. Parts run on a pool of at most MaxParallel named
// threads fed through a rendezvous channel, so the dispatcher waits exactly
// until a worker is free (or a failure arrives); results and failures come
// back through channels with room for every part, so a worker never waits
// to report. The file is shared with the workers and read or written by
// absolute position only. A failure raises the transfer's stop token, which
// aborts the requests still in flight; the pool is joined before the call
// returns.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/format.h"
#include "keelson/common/chan/chan.h"
#include "keelson/common/file/file.h"
#include "platform/fs.h"
#include "platform/syserror.h"
#include "platform/thread.h"
#include "tvcsdk/kiv/client.h"
#include "tvcsdk/util/log/log.h"

namespace tvcsdk::kiv {

namespace chan = keelson::common::chan;
namespace log = util::log;
using keelson::common::file::File;

// Rounds up by integer division, so a size that is already a multiple stays as it is: with an
// alignment of 4, 8 gives 11 / 4 * 4 = 8 and 9 gives 12 / 4 * 4 = 12. A size of 0 stays 0, which
// is why callers reject a MultipartSize that isn't positive before they divide by the result.
std::int64_t AlignPartSize(std::int64_t size) { return (size + MULTIPART_ALIGN - 1) / MULTIPART_ALIGN * MULTIPART_ALIGN; }

namespace {

// For a of at least 0 and b above 0: 10 and 4 give 13 / 4 = 3, and 0 gives 0, so an empty object
// has no parts.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Threads for n parts: a MaxParallel below 1 still gets one, or the
// dispatcher would wait for a worker for ever.
std::int64_t Workers(std::int64_t maxParallel, std::int64_t n) {
  // No more threads than parts: 8 allowed for 3 parts gives 3. The case of no parts stands apart
  // because std::clamp with a lower bound of 1 and an upper bound of 0 is undefined.
  return n == 0 ? 0 : std::clamp<std::int64_t>(maxParallel, 1, n);
}

// Returns the part size and the part count. The configured size holds unless it would need more
// than MAX_PART_NUMBER parts; then the size is divided by that limit, with the bias rounding it
// up, and aligned again. Were the limit 100 and the alignment 1, a size of 1001 with a bias of 99
// would give parts of 1100 / 100 = 11 bytes and a count of 91.
std::pair<std::int64_t, std::int64_t> Parts(std::int64_t multipartSize, std::int64_t size, std::int64_t limitBias) {
  std::int64_t part = AlignPartSize(multipartSize);
  std::int64_t n = CeilDiv(size, part);
  if (n > MAX_PART_NUMBER) {
    part = AlignPartSize((size + limitBias) / MAX_PART_NUMBER);
    // Must be counted again, since the part size has just grown. Each part now holds at least size
    // / MAX_PART_NUMBER rounded up, so the count fits the limit.
    n = CeilDiv(size, part);
  }
  return {part, n};
}

}  // namespace

std::pair<std::int64_t, std::int64_t> SuperFileParts(std::int64_t multipartSize, std::int64_t size) {
  // This bias makes the division in Parts an exact round-up.
  return Parts(multipartSize, size, MAX_PART_NUMBER - 1);
}

std::pair<std::int64_t, std::int64_t> ParallelUploadParts(std::int64_t multipartSize, std::int64_t size) {
  // The bias is two larger than in SuperFileParts. Before alignment this adds a byte per part when
  // the size is a multiple of the limit or one below it: with a limit of 100, a size of 1000 gives
  // 1101 / 100 = 11 here and 1099 / 100 = 10 there.
  return Parts(multipartSize, size, MAX_PART_NUMBER + 1);
}

namespace {

// The requests of one transfer: each aborted when no byte moves for the
// stall limit, and, when given a token, once the transfer is cancelled.
class TransferClient final : public tvc::Client {
 public:
  // Holds the inner client by reference, so that client must outlive this object. Leaving out the
  // token gives one that can never be stopped.
  TransferClient(tvc::Client& inner, std::chrono::seconds stall, std::stop_token st = {})
      : inner_(inner), stall_(stall), st_(std::move(st)) {}
  tvc::TvcClientConfiguration& GetTvcClientConfig() override { return inner_.GetTvcClientConfig(); }
  base::Status SendRequest(tvc::TvcRequest& req, tvc::TvcResponse& resp) override {
    if (stall_.count() > 0) req.SetStallTimeout(stall_);
    // A default token has no stop state and is not set on the request. Clients built without a
    // token can therefore still send the abort request after the parts were cancelled.
    if (st_.stop_possible()) req.SetStopToken(st_);
    return inner_.SendRequest(req, resp);
  }

 private:
  tvc::Client& inner_;
  std::chrono::seconds stall_;
  std::stop_token st_;
};

// Cuts to whole seconds: 1500 gives 1, while 999 gives 0, which SendRequest takes as no stall
// limit.
std::chrono::seconds StallOf(std::int64_t millis) { return std::chrono::seconds(millis > 0 ? millis / 1000 : 0); }

// Sets the connection time-out to none and gives the old value back.
class NoTimeout {
 public:
  // The old value has to be read before the 0 is stored, so v_ and saved_ are initialised ahead of
  // the body.
  explicit NoTimeout(tvc::SharedMillis& v) : v_(v), saved_(v.Load()) { v_.Store(0); }
  ~NoTimeout() { v_.Store(saved_); }
  // The live setting reads 0 while this object exists, so the stall limit has to be worked out
  // from here.
  std::int64_t Saved() const { return saved_; }

 private:
  tvc::SharedMillis& v_;
  std::int64_t saved_;
};

// At most `workers` threads running fn on the jobs sent to Jobs(); closing
// and joining on destruction.
template <class Job>
class Pool {
 public:
  // A channel of capacity 0 makes a send complete when a worker takes the job, so no job waits in
  // a queue. The threads start at once, and whatever fn refers to must outlive the pool.
  Pool(std::int64_t workers, const char* name, std::function<void(Job&)> fn) : jobs_(0) {
    for (std::int64_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this, name, fn] {
        platform::SetThreadName(name);
        while (auto job = jobs_.Recv()) fn(*job);
      });
    }
  }
  ~Pool() {
    // Closing comes first: it ends the Recv loop of the idle workers, and without it join would
    // wait for ever. A worker in the middle of a job finishes that job before it leaves.
    jobs_.Close();
    for (auto& t : threads_) t.join();
  }
  // The threads hold a pointer to this object, so it must stay where it was built.
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  chan::Chan<Job>& Jobs() { return jobs_; }

 private:
  chan::Chan<Job> jobs_;
  std::vector<std::thread> threads_;
};

base::Result<std::shared_ptr<const File>> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(platform::SysError("open", path, errno));
  return std::make_shared<const File>(fd, path);
}

// Asks the open descriptor and not the path, so the size belongs to the file that the parts are
// read from even if the path is replaced meanwhile.
base::Result<std::int64_t> SizeOf(const File& f) {
  auto st = f.Stat();
  if (!st) return base::Unexpected(st.error());
  return static_cast<std::int64_t>(st->st_size);
}

base::Error MultipartSizeError() { return tvc::NewTvcClientError("multipart size should not be less than 1MB"); }

// The part number counts from 1, as the upload calls take it.
struct UploadJob {
  std::int64_t part = 0;
  std::optional<Body> body;  // none when the section could not be read
};

// When ok is false the etag is empty and the reason travels separately on the errors channel.
struct PartResult {
  std::int64_t part = 0;
  std::string etag;
  bool ok = true;
};

// A part task's failure other than an error value (a part without a body,
// an exception), as the dispatcher reports it.
base::Error PanicError(std::string_view what) {
  // The detail goes to the log; the returned error carries a fixed text.
  log::Fatalf("parallelPartUpload recovered in f:%s", what);
  return base::Error("parallelPartUpload panic");
}

}  // namespace

// Initiates the upload, hands the file's sections to the pool, collects the etags and completes
// the upload. Failures before the initiation return directly, since there is nothing to abort yet;
// those after it go through fail.
base::Status Client::UploadSuperFile(std::string_view bucket, std::string_view object, const std::string& fileName,
                                     std::string storageClass) {
  auto file = OpenRead(fileName);
  if (!file) return base::Unexpected(file.error());
  // Declared ahead of the pool, so the old time-out comes back after the workers are joined and no
  // part request runs under it.
  NoTimeout no_timeout(GetTvcClientConfig().ConnectionTimeoutInMillis);
  auto size = SizeOf(**file);
  if (!size) return base::Unexpected(size.error());
  // The file must reach the minimum too, not just the part size. This stands before the
  // initiation, so a refusal leaves no upload behind.
  if (*size < MIN_MULTIPART_SIZE || MultipartSize < MIN_MULTIPART_SIZE) return base::Unexpected(MultipartSizeError());
  const auto [partSize, n] = SuperFileParts(MultipartSize, *size);
  log::Debugf("starting upload super file, total parts: %d, part size: %d", n, partSize);

  std::stop_source cancel;
  // Built without the stop token: fail raises the stop and then still has to send the abort
  // request through this client.
  TransferClient control(*this, StallOf(no_timeout.Saved()));
  TransferClient parts(*this, StallOf(no_timeout.Saved()), cancel.get_token());
  const InitiateMultipartUploadArgs initArgs{"", "", "", std::move(storageClass)};
  auto init = api::InitiateMultipartUpload(control, bucket, object, "", &initArgs);
  if (!init) return base::Unexpected(init.error());
  const std::string uploadId = init->UploadId;
  // The result of the abort request is dropped so that the caller gets the error that ended the
  // transfer.
  const auto fail = [&](const base::Error& err) {
    cancel.request_stop();
    (void)api::AbortMultipartUpload(control, bucket, object, uploadId);
    return base::Unexpected(err);
  };

  // Each part sends at most one result and one error, so with room for n of each TrySend finds a
  // place.
  chan::Chan<PartResult> results(static_cast<std::size_t>(n));
  chan::Chan<base::Error> errors(static_cast<std::size_t>(n));
  // Declared after the channels, the clients and the stop source, and so destroyed, which means
  // joined, before them. The task refers to them all, so moving the pool above any of them would
  // leave workers using dead objects.
  Pool<UploadJob> pool(Workers(MaxParallel, n), "kiv-superpart", [&](UploadJob& job) {
    auto etag = job.body ? api::UploadPart(parts, bucket, object, uploadId, static_cast<int>(job.part), &*job.body,
                                           nullptr)
                         : base::Result<std::string>(base::Unexpected(
                               tvc::NewTvcClientError("upload part content should not be empty")));
    if (etag) {
      results.TrySend(PartResult{job.part, std::move(*etag), true});
      return;
    }
    // A failed part sends both a result and an error. The collector, on seeing ok false, waits in
    // errors.Recv() for the error that follows.
    results.TrySend(PartResult{job.part, {}, false});
    errors.TrySend(etag.error());
  });

  for (std::int64_t k = 1; k <= n; ++k) {
    // Parts count from 1 and offsets from 0: a size of 10 in parts of 4 gives offsets 0, 4 and 8,
    // and the last part is cut to min(4, 2) = 2 bytes.
    const std::int64_t offset = partSize * (k - 1);
    UploadJob job{k, std::nullopt};
    // If the section cannot be had, the job still goes out with no body and the worker turns that
    // into the part's failure, so there is one path for reporting.
    if (auto b = tvc::NewBodyFromSectionFile(*file, offset, std::min(partSize, *size - offset))) job.body = std::move(*b);
    chan::Select sel;
    std::optional<base::Error> err;
    // Offers the job and listens for a failure at the same time. Waiting on the send alone would
    // hide a failure until some worker came free.
    const int sent = sel.Send(pool.Jobs(), job);
    sel.Recv(errors, err);
    // If the job was taken although a failure was also waiting, that failure stays queued and is
    // found in a later round or while collecting. The fallback text covers an errors channel that
    // yields nothing.
    if (sel.Wait().index != sent) return fail(err.value_or(base::Error("part task ended")));
  }

  CompleteMultipartUploadArgs complete;
  complete.Parts.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    auto r = results.Recv();
    if (!r) return fail(base::Error("part task ended"));
    if (!r->ok) return fail(errors.Recv().value_or(base::Error("part task ended")));
    log::Debugf("upload part %d success, etag: %s", r->part, r->etag);
    // Results come in the order the parts finish. Storing each at its number minus 1 puts the list
    // in part order.
    complete.Parts[static_cast<std::size_t>(r->part - 1)] = UploadInfoType{r->part, std::move(r->etag)};
  }
  auto body = tvc::NewBodyFromBytes(ToJSONText(complete));
  auto done = api::CompleteMultipartUpload(control, bucket, object, uploadId, &*body, &complete);
  // A failed completion is treated like a failed part, so the upload is aborted here too.
  if (!done) return fail(done.error());
  return {};
}

namespace {

// Both ends are inclusive, as in an HTTP range: 0 to 9 is 10 bytes, and the length is end - start
// + 1.
struct Range {
  std::int64_t start = 0, end = 0;
};

// Whether the answer to a range is that range: 206 with a Content-Range
// from its start to its end, or 200 when the range is the whole object.
base::Status CheckRange(const GetObjectResult& got, const Range& r, std::int64_t size) {
  if (got.StatusCode == 200) {
    // A server that ignores the range sends the object from its first byte. For an object of 10
    // bytes that suits the range 0-9, but for 4-7 it would put the wrong bytes at offset 4.
    if (r.start == 0 && r.end == size - 1) return {};
    return base::Unexpected(base::Sprintf("range %d-%d answered with the whole object", r.start, r.end));
  }
  // The slash closes the end number: without it "bytes 0-9" would also match "bytes 0-99/100". The
  // total after the slash is not compared.
  const std::string want = base::Sprintf("bytes %d-%d/", r.start, r.end);
  if (got.StatusCode != 206 || got.Meta.ContentRange.compare(0, want.size(), want) != 0) {
    return base::Unexpected(base::Sprintf("range %d-%d answered with status %d and content range %q", r.start, r.end,
                                          got.StatusCode, got.Meta.ContentRange));
  }
  return {};
}

// The range's bytes into the file at their offsets: exactly its length.
base::Status WriteRange(const http::BodyPtr& body, const File& file, const Range& r) {
  const std::int64_t want = r.end - r.start + 1;
  std::int64_t got = 0;
  std::array<char, 4096> chunk;
  for (;;) {
    // A missing body counts as an immediate end, which the length check at the bottom then judges.
    base::IoResult rd = body ? body->Read(chunk) : base::IoResult{0, base::ErrEOF()};
    if (rd.n > 0) {
      // Checked before the write, because surplus bytes would land in the next range, which
      // another worker may be writing.
      if (got + static_cast<std::int64_t>(rd.n) > want) {
        return base::Unexpected(base::Sprintf("range %d-%d: more than %d bytes came", r.start, r.end, want));
      }
      for (std::size_t done = 0; done < rd.n;) {
        // A short write goes round again, with done and got moving together. If 1000 of 4096 bytes
        // were written, the next call starts at chunk byte 1000 and file offset r.start + got,
        // which has grown by the same 1000.
        const ssize_t w = ::pwrite(file.Fd(), chunk.data() + done, rd.n - done, r.start + got);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Unexpected(platform::SysError("write", file.Name(), errno));
        done += static_cast<std::size_t>(w);
        got += w;
      }
    }
    // Looked at after the bytes are written, since a read may deliver its last bytes together with
    // the end or an error.
    if (rd.err) {
      if (!rd.err->Is(base::ErrEOF())) return base::Unexpected(*rd.err);
      break;
    }
    // No bytes and no error would otherwise loop for ever; it is taken as the end of the body.
    if (rd.n == 0) break;
  }
  if (got != want) return base::Unexpected(base::Sprintf("range %d-%d: %d bytes came, want %d", r.start, r.end, got, want));
  return {};
}

}  // namespace

base::Status Client::DownloadSuperFile(std::string_view bucket, std::string_view object, const std::string& fileName) {
  // The target is created or emptied here, before the object is looked up. From Remove onward a
  // failure deletes it, so earlier content does not survive a failed download.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::FileMode(0644));
  if (fd < 0) return base::Unexpected(platform::SysError("open", fileName, errno));
  auto file = std::make_shared<const File>(fd, fileName);
  NoTimeout no_timeout(GetTvcClientConfig().ConnectionTimeoutInMillis);
  bool ok = false;
  // On a failure the file goes; the pool (declared later) is joined first.
  struct Remove {
    const std::string& name;
    // A reference, because the value is read when the scope ends and is set to true just before
    // the successful return.
    const bool& ok;
    ~Remove() {
      if (!ok) ::unlink(name.c_str());
    }
  } remove{fileName, ok};
  // Keeps the part size from being 0 in the division below. It stands after Remove, so the file
  // just created goes away on this path as well.
  if (MultipartSize <= 0) return base::Unexpected(MultipartSizeError());

  std::stop_source abort;
  TransferClient control(*this, StallOf(no_timeout.Saved()));
  TransferClient ranges(*this, StallOf(no_timeout.Saved()), abort.get_token());
  auto meta = api::GetObjectMeta(control, bucket, object);
  if (!meta) return base::Unexpected(meta.error());
  const std::int64_t size = meta->Meta.ContentLength;
  // The ranges are not numbered parts, so MAX_PART_NUMBER puts no limit on them and the part size
  // is merely aligned.
  const std::int64_t partSize = AlignPartSize(MultipartSize);
  // An empty object gives 0: no threads, no ranges, and the file stays empty as a success.
  const std::int64_t n = CeilDiv(size, partSize);
  log::Debugf("starting download super file, total parts: %d, part size: %d", n, partSize);

  std::mutex mu;
  std::optional<base::Error> failure;  // recorded before the abort is raised
  // Keeps the first failure, since the abort makes the other requests fail in turn and those
  // errors would hide the cause. Recording comes before the stop, so whoever the stop wakes finds
  // the failure in place.
  const auto fail_download = [&](base::Error err) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(err);
    }
    abort.request_stop();
  };
  // Takes the lock because workers may still be reporting while the dispatcher builds its answer.
  const auto download_error = [&] {
    std::lock_guard lock(mu);
    return base::Unexpected(failure.value_or(base::Error("download aborted")));
  };

  // Room for one success per range. The lower bound of 1 keeps the capacity from being 0 for an
  // empty object.
  chan::Chan<bool> done(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  {
    Pool<Range> pool(Workers(MaxParallel, n), "kiv-superrange", [&](Range& r) {
      // A range taken after the abort is dropped without a report; the dispatcher is woken by the
      // token, not by done.
      if (abort.stop_requested()) return;
      auto got = api::GetObject(ranges, bucket, object, nullptr, {r.start, r.end});
      if (!got) {
        log::Errorf("download object part(offset:%d, size:%d) failed: %v", r.start, r.end - r.start + 1, got.error());
        fail_download(got.error());
        return;
      }
      // Closes the body on every way out of the task, including a refused answer whose body was
      // never read.
      struct Closer {
        http::BodyPtr b;
        ~Closer() {
          if (b) b->Close();
        }
      } closer{got->Body};
      log::Debugf("writing part %d with offset=%d, size=%d", r.start / partSize, r.start, got->Meta.ContentLength);
      auto st = CheckRange(*got, r, size);
      if (st) st = WriteRange(got->Body, *file, r);
      if (!st) {
        log::Errorf("download object part(offset:%d, size:%d) failed: %v", r.start, r.end - r.start + 1, st.error());
        fail_download(st.error());
        return;
      }
      log::Debugf("writing part %d done", r.start / partSize);
      done.TrySend(true);
    });

    for (std::int64_t i = 0; i < n; ++i) {
      // The end is inclusive: a size of 10 in parts of 4 gives 0-3, 4-7 and 8-9, the last one cut
      // by size - 1.
      Range r{i * partSize, std::min((i + 1) * partSize - 1, size - 1)};
      if (pool.Jobs().Send(r, abort.get_token()) != chan::Status::kOk) return download_error();
    }
    for (std::int64_t i = 0; i < n; ++i) {
      // Failed ranges send nothing to done, so without the token this wait would never end after a
      // failure.
      if (!done.Recv(abort.get_token())) return download_error();
    }
  }
  {
    // The block above has joined the pool, so no worker can record a failure after this look.
    std::lock_guard lock(mu);
    if (failure) return base::Unexpected(*failure);
  }
  ok = true;
  return {};
}

namespace {

// parallelPartUpload and parallelPartCopy: n parts on the pool; the first
// failure ends dispatching or collecting.
template <class Job>
base::Result<std::vector<UploadInfoType>> RunParts(std::int64_t parallel, std::int64_t n, const char* name,
                                                    std::stop_source& cancel,
                                                    const std::function<Job(std::int64_t)>& make,
                                                    const std::function<base::Result<std::string>(std::int64_t, Job&)>& run) {
  // Successes alone come here, at most one per part, unlike in UploadSuperFile where failures send
  // a result too.
  chan::Chan<PartResult> results(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  chan::Chan<base::Error> errors(static_cast<std::size_t>(std::max<std::int64_t>(parallel, 1)));
  std::vector<UploadInfoType> list(static_cast<std::size_t>(n));
  // The stop makes the parts still running end early, and the pool is joined as this function
  // returns. The caller's abort request therefore goes out when no part is in flight.
  const auto failed = [&](base::Error err) {
    cancel.request_stop();
    return base::Unexpected(std::move(err));
  };
  Pool<std::pair<std::int64_t, Job>> pool(Workers(parallel, n), name, [&](std::pair<std::int64_t, Job>& job) {
    base::Result<std::string> etag;
    // An exception that left a thread's function would end the whole process, so it becomes an
    // error like any other.
    try {
      etag = run(job.first, job.second);
    } catch (const std::exception& e) {
      errors.TrySend(PanicError(e.what()));
      return;
    }
    if (!etag) {
      log::Errorf("upload part fail,err:%v", etag.error());
      errors.TrySend(etag.error());  // a full queue drops it: only the first is used
      return;
    }
    results.TrySend(PartResult{job.first, std::move(*etag), true});
  });

  for (std::int64_t k = 1; k <= n; ++k) {
    // make runs on the dispatching thread, one part at a time, and run on the workers.
    std::pair<std::int64_t, Job> job{k, make(k)};
    // Asked first, since the select below may pick a ready worker although a failure is waiting.
    if (auto e = errors.TryRecv()) return failed(*e.value);
    chan::Select sel;
    std::optional<base::Error> err;
    const int sent = sel.Send(pool.Jobs(), job);
    sel.Recv(errors, err);
    if (sel.Wait().index != sent) return failed(err.value_or(base::Error("part task ended")));
  }
  for (std::int64_t i = 0; i < n; ++i) {
    chan::Select sel;
    std::optional<PartResult> r;
    std::optional<base::Error> err;
    // Listens on both channels, because a failed part never shows up among the results and waiting
    // there alone would hang.
    const int got = sel.Recv(results, r);
    sel.Recv(errors, err);
    if (sel.Wait().index != got || !r) return failed(err.value_or(base::Error("part task ended")));
    list[static_cast<std::size_t>(r->part - 1)] = UploadInfoType{r->part, std::move(r->etag)};
  }
  return list;
}

}  // namespace

base::Result<CompleteMultipartUploadResult> Client::ParallelUpload(std::string_view bucket, std::string_view object,
                                                                   const std::string& filename,
                                                                   std::string_view contentType,
                                                                   const InitiateMultipartUploadArgs* args) {
  // The part size is later a divisor, so it must not be 0. Unlike UploadSuperFile, no minimum is
  // asked of it or of the file.
  if (MultipartSize <= 0) return base::Unexpected(MultipartSizeError());
  // The time-out is read and left in force here; the super-file transfers set it to 0 for their
  // duration.
  const std::chrono::seconds stall = StallOf(GetTvcClientConfig().ConnectionTimeoutInMillis.Load());
  std::stop_source cancel;
  TransferClient control(*this, stall);
  TransferClient parts(*this, stall, cancel.get_token());
  auto init = api::InitiateMultipartUpload(control, bucket, object, contentType, args);
  if (!init) return base::Unexpected(init.error());
  const std::string uploadId = init->UploadId;
  const auto abort = [&](const base::Error& err) {
    (void)api::AbortMultipartUpload(control, bucket, object, uploadId);
    return base::Unexpected(err);
  };

  // The upload is already initiated when the file is opened, so every failure in here has to end
  // in an abort. Gathering them in one result leaves a single place that does it.
  auto list = [&]() -> base::Result<std::vector<UploadInfoType>> {
    auto file = OpenRead(filename);
    if (!file) return base::Unexpected(file.error());
    auto size = SizeOf(**file);
    if (!size) return base::Unexpected(size.error());
    const auto [partSize, n] = ParallelUploadParts(MultipartSize, *size);
    return RunParts<std::optional<Body>>(
        MaxParallel, n, "kiv-parupload", cancel,
        [&, partSize = partSize](std::int64_t k) -> std::optional<Body> {
          const std::int64_t offset = partSize * (k - 1);
          auto b = tvc::NewBodyFromSectionFile(*file, offset, std::min(partSize, *size - offset));
          if (!b) return std::nullopt;  // the task reports it
          return std::move(*b);
        },
        [&](std::int64_t k, std::optional<Body>& body) -> base::Result<std::string> {
          if (!body) return base::Unexpected(PanicError("the part has no body"));
          const UploadPartArgs partArgs{body->ContentMD5(), "", ""};
          return api::UploadPart(parts, bucket, object, uploadId, static_cast<int>(k), &*body, &partArgs);
        });
  }();
  if (!list) return abort(list.error());
  CompleteMultipartUploadArgs complete;
  complete.Parts = std::move(*list);
  auto body = tvc::NewBodyFromBytes(ToJSONText(complete));
  auto done = api::CompleteMultipartUpload(control, bucket, object, uploadId, &*body, &complete);
  if (!done) return abort(done.error());
  return done;
}

// Reads the source's metadata through srcClient when one is given; all other requests go through
// this client. The parts are named by byte range, so no object data passes through this process.
base::Result<CompleteMultipartUploadResult> Client::ParallelCopy(std::string_view srcBucketName,
                                                                 std::string_view srcObjectName,
                                                                 std::string_view destBucketName,
                                                                 std::string_view destObjectName,
                                                                 const MultiCopyObjectArgs* args, Client* srcClient) {
  const std::chrono::seconds stall = StallOf(GetTvcClientConfig().ConnectionTimeoutInMillis.Load());
  Client& src = srcClient ? *srcClient : *this;
  TransferClient srcControl(src, stall);
  auto meta = api::GetObjectMeta(srcControl, srcBucketName, srcObjectName);
  if (!meta) return base::Unexpected(meta.error());
  const ObjectMeta& m = meta->Meta;
  InitiateMultipartUploadArgs initArgs{m.CacheControl, m.ContentDisposition, m.Expires, m.StorageClass};
  // The new object takes its headers and storage class from the source; a storage class in args
  // replaces the source's.
  if (args && !args->StorageClass.empty()) initArgs.StorageClass = args->StorageClass;

  std::stop_source cancel;
  TransferClient control(*this, stall);
  TransferClient parts(*this, stall, cancel.get_token());
  auto init = api::InitiateMultipartUpload(control, destBucketName, destObjectName, m.ContentType, &initArgs);
  if (!init) return base::Unexpected(init.error());
  const std::string uploadId = init->UploadId;
  const std::string source = base::Sprintf("/%s/%s", srcBucketName, srcObjectName);
  const auto abort = [&](const base::Error& err) {
    (void)api::AbortMultipartUpload(control, destBucketName, destObjectName, uploadId);
    return base::Unexpected(err);
  };

  const std::int64_t size = m.ContentLength;
  // The part size is fixed here and does not follow MultipartSize.
  const std::int64_t n = CeilDiv(size, DEFAULT_MULTIPART_SIZE);
  auto list = RunParts<UploadPartCopyArgs>(
      MaxParallel, n, "kiv-parcopy", cancel,
      [&](std::int64_t k) {
        const std::int64_t start = (k - 1) * DEFAULT_MULTIPART_SIZE;
        // The end is inclusive: with a size of 10 and parts of 4, part 3 starts at 8 and ends at 8
        // + min(4, 2) - 1 = 9.
        const std::int64_t end = start + std::min(DEFAULT_MULTIPART_SIZE, size - start) - 1;
        return UploadPartCopyArgs{base::Sprintf("bytes=%d-%d", start, end), m.ETag, "", "", ""};
      },
      [&](std::int64_t k, UploadPartCopyArgs& copy) -> base::Result<std::string> {
        auto r = api::UploadPartCopy(parts, destBucketName, destObjectName, source, static_cast<int>(k), uploadId,
                                     &copy);
        if (!r) return base::Unexpected(r.error());
        return r->ETag;
      });
  if (!list) return abort(list.error());
  CompleteMultipartUploadArgs complete;
  complete.Parts = std::move(*list);
  auto body = tvc::NewBodyFromBytes(ToJSONText(complete));
  auto done = api::CompleteMultipartUpload(control, destBucketName, destObjectName, uploadId, &*body, &complete);
  if (!done) return abort(done.error());
  return done;
}

}  // namespace tvcsdk::kiv
