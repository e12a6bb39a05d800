/*
 * Builds lumberjack windows from event lists, writes them to a connection and reads back the
 * acknowledgements. Client assembles a whole window in a reused buffer before the first byte is
 * written, and it takes no lock: one thread may send while another reads ACKs, but two sends must
 * not overlap. SyncClient does both halves on the caller's thread. AsyncClient sends under its
 * mutex and queues a message per window; its ACK thread takes them in that order, so ACK frames,
 * which name no window, reach the right callback.
 */
#include "windlass/client/v2/client.h"

#include <limits>

#include "base/format.h"
#include "base/io.h"
#include "base/jsontext.h"
#include "keelson/outputs/transport/transport.h"
#include "platform/thread.h"

namespace windlass::client::v2 {

namespace {

void appendU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

std::uint32_t readU32(const char* p) {
  // Bytes go through unsigned char because char may be signed: 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the higher bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}

platform::net::Time deadline(std::chrono::nanoseconds timeout) {
  return platform::net::Clock::now() + std::chrono::duration_cast<platform::net::Clock::duration>(timeout);
}

// The generic JSON of the event's fields; the one user sets its own.
jsonEncoder defaultEncoder() {
  // std::function needs a copyable callable, so the buffer sits behind a shared_ptr; copies of the
  // encoder share it, and a returned view lasts until the next call of any of them.
  return [buf = std::make_shared<std::string>()](const Event& e) -> base::Result<std::string_view> {
    base::Value v = e.content.fields.Handle() ? base::Value(e.content.fields.Handle()) : base::Value::Map();
    auto text = base::ToJSON(v);
    if (!text) return base::Unexpected(text.error());
    *buf = std::move(*text);
    return std::string_view(*buf);
  };
}

}  // namespace

const base::Error& ErrProtocolError() {
  static const base::Error e("lumberjack protocol error");
  return e;
}

Option JSONEncoder(jsonEncoder f) {
  return [f = std::move(f)](options& o) -> base::Status {
    o.encoder = f;
    return {};
  };
}

Option Timeout(std::chrono::nanoseconds d) {
  return [d](options& o) -> base::Status {
    if (d < std::chrono::nanoseconds::zero()) return base::Unexpected("timeouts must not be negative");
    o.timeout = d;
    return {};
  };
}

Option CompressionLevel(int l) {
  return [l](options& o) -> base::Status {
    if (l < 0 || l > 9) return base::Unexpected("compression level must be within 0 and 9");
    o.compressLvl = l;
    return {};
  };
}

base::Result<std::unique_ptr<Client>> Client::NewWithConn(ConnPtr conn, std::span<const Option> opts) {
  options o;
  // Options run in order, so a later one overrides an earlier one, and the first failure ends
  // construction.
  for (const auto& opt : opts) {
    if (auto st = opt(o); !st) return base::Unexpected(st.error());
  }
  if (!o.encoder) o.encoder = defaultEncoder();
  return std::unique_ptr<Client>(new Client(std::move(conn), std::move(o)));
}

Client::~Client() {
  if (zsOpen_) deflateEnd(&zs_);
}

base::Status Client::serialize(std::string& out, std::span<const Event> events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto bytes = opts_.encoder(events[i]);
    if (!bytes) return base::Unexpected(bytes.error());
    if (bytes->size() > std::numeric_limits<std::uint32_t>::max()) {
      return base::Unexpected(base::Sprintf("event of %d bytes is too large for a lumberjack frame", bytes->size()));
    }
    out.append(codeJSONDataFrame);
    // Numbers start at 1 in each window, so the last frame of a five-event window carries 5, the
    // count AwaitACK waits for.
    appendU32(out, static_cast<std::uint32_t>(i + 1));
    appendU32(out, static_cast<std::uint32_t>(bytes->size()));
    out.append(*bytes);
  }
  return {};
}

// One zlib stream (RFC 1950) over the whole window, appended to wb_. The
// stream state is kept and reset between windows rather than rebuilt.
base::Status Client::compress(std::string_view plain) {
  if (!zsOpen_) {
    if (deflateInit2(&zs_, opts_.compressLvl, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return base::Unexpected("zlib: cannot start a stream");
    }
    zsOpen_ = true;
  } else if (deflateReset(&zs_) != Z_OK) {
    return base::Unexpected("zlib: cannot reset the stream");
  }
  if (plain.size() > std::numeric_limits<uInt>::max()) return base::Unexpected("window too large to compress");
  const std::size_t start = wb_.size();
  // deflateBound covers the worst case for this stream, which lets the single Z_FINISH call below
  // complete without growing the buffer.
  const std::size_t bound = deflateBound(&zs_, static_cast<uLong>(plain.size()));
  wb_.resize(start + bound);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs_.avail_in = static_cast<uInt>(plain.size());
  // Taken after the resize, which may have moved the storage of wb_.
  zs_.next_out = reinterpret_cast<Bytef*>(wb_.data() + start);
  zs_.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs_, Z_FINISH);
  if (rc != Z_STREAM_END) {
    wb_.resize(start);
    return base::Unexpected(base::Sprintf("zlib: deflate failed (%d)", rc));
  }
  // Cuts the unused tail: with a bound of 60 and avail_out at 25, 35 stream bytes stay.
  wb_.resize(start + (bound - zs_.avail_out));
  return {};
}

base::Status Client::Send(std::span<const Event> events) {
  if (events.empty()) return {};
  if (events.size() > std::numeric_limits<std::uint32_t>::max()) return base::Unexpected("window too large");
  wb_.clear();
  wb_.append(codeWindowSize);
  appendU32(wb_, static_cast<std::uint32_t>(events.size()));
  if (opts_.compressLvl <= 0) {
    if (auto st = serialize(wb_, events); !st) return st;
  } else {
    wb_.append(codeCompressed);
    // The length is known only after compression, so four bytes are reserved and filled in later.
    // lenAt is 8 here (2W, count, 2C), and a finished buffer of 52 bytes gives n = 52 - 8 - 4 =
    // 40.
    const std::size_t lenAt = wb_.size();
    wb_.append(empty4);
    scratch_.clear();
    if (auto st = serialize(scratch_, events); !st) return st;
    if (auto st = compress(scratch_); !st) return st;
    const std::size_t n = wb_.size() - lenAt - 4;
    if (n > std::numeric_limits<std::uint32_t>::max()) return base::Unexpected("compressed window too large");
    std::string len;
    appendU32(len, static_cast<std::uint32_t>(n));
    wb_.replace(lenAt, 4, len);
  }
  // One absolute deadline covers all partial writes in the loop; with a timeout of 0 it is due at
  // once.
  if (auto st = conn_->SetWriteDeadline(deadline(opts_.timeout)); !st) return st;
  std::string_view rest = wb_;
  while (!rest.empty()) {
    auto r = conn_->Write(rest);
    if (r.err) return base::Unexpected(*r.err);
    if (r.n == 0) return base::Unexpected("short write");
    rest.remove_prefix(r.n);
  }
  return {};
}

base::Result<std::uint32_t> Client::ReceiveACK() {
  if (auto st = conn_->SetReadDeadline(deadline(opts_.timeout)); !st) return base::Unexpected(st.error());
  char buf[6];
  std::size_t got = 0;
  while (got < sizeof buf) {
    auto r = conn_->Read(std::span<char>(buf + got, sizeof buf - got));
    // Bytes are counted before the error is looked at, because a read may deliver the last of the
    // frame together with an error; a complete frame wins.
    got += r.n;
    if (got == sizeof buf) break;
    if (r.err) return base::Unexpected(*r.err);
    if (r.n == 0) return base::Unexpected(base::ErrEOF());
  }
  if (buf[0] != '2' || buf[1] != 'A') return base::Unexpected(ErrProtocolError());
  return readU32(buf + 2);
}

std::pair<std::uint32_t, std::optional<base::Error>> Client::AwaitACK(std::uint32_t count) {
  std::uint32_t seq = 0;
  // Smaller or falling numbers just keep the loop going, each read with a fresh deadline: for
  // count 5, the ACKs 4, 1, 5 succeed. A count of 0 returns without reading, and a failed read
  // reports 0 even after partial ACKs.
  while (seq < count) {
    auto r = ReceiveACK();
    if (!r) return {0, r.error()};
    seq = *r;
  }
  if (seq == count) return {count, std::nullopt};
  return {count, base::Error(base::Sprintf("invalid sequence number received (seq=%v, expected=%v)", seq, count))};
}

base::Status Client::Close() { return conn_->Close(); }

base::Result<std::unique_ptr<SyncClient>> SyncClient::NewSyncClientWithConn(ConnPtr conn,
                                                                             std::span<const Option> opts) {
  auto cl = Client::NewWithConn(std::move(conn), opts);
  if (!cl) return base::Unexpected(cl.error());
  return std::unique_ptr<SyncClient>(new SyncClient(std::move(*cl)));
}

std::pair<std::uint32_t, std::optional<base::Error>> SyncClient::Send(std::span<const Event> events) {
  if (auto st = cl_->Send(events); !st) return {0, st.error()};
  return cl_->AwaitACK(static_cast<std::uint32_t>(events.size()));
}

base::Result<std::unique_ptr<AsyncClient>> AsyncClient::NewAsyncClientWithConn(ConnPtr conn, std::size_t inflight,
                                                                               std::span<const Option> opts) {
  auto cl = Client::NewWithConn(std::move(conn), opts);
  if (!cl) return base::Unexpected(cl.error());
  return std::unique_ptr<AsyncClient>(new AsyncClient(std::move(*cl), inflight));
}

// ack_ is the last member declared, so the queue, mutex and flags exist before the thread starts
// in ackLoop.
AsyncClient::AsyncClient(std::unique_ptr<Client> cl, std::size_t inflight)
    : cl_(std::move(cl)), ch_(inflight), ack_([this] { ackLoop(); }) {}

AsyncClient::~AsyncClient() { Release(); }

base::Status AsyncClient::Send(AsyncSendCallback cb, std::span<const Event> events) {
  std::unique_lock lock(mu_);
  if (closed_) {
    // Unlocked first so that the callback may call Send again without deadlocking on mu_.
    lock.unlock();
    const base::Error err = keelson::outputs::transport::ErrNotConnected();
    cb(0, err);
    return base::Unexpected(err);
  }
  // Letting go of mu_ between the write and the queueing would let another window's message slip
  // in ahead and take this one's ACKs.
  auto st = cl_->Send(events);
  ackMessage msg{std::move(cb), st ? static_cast<std::uint32_t>(events.size()) : 0u,
                 st ? std::nullopt : std::optional<base::Error>(st.error())};
  // The queue closes only under mu_, which this thread holds, and the ACK
  // thread takes messages until it closes, so this send completes.
  (void)ch_.Send(std::move(msg));
  return st;
}

// Runs in two stages: it waits for ACKs until the first failure, then only answers callbacks.
// Leaving outright would strand queued callbacks and block a Send on a full queue.
void AsyncClient::ackLoop() {
  platform::SetThreadName("lumberjack-ack");
  std::optional<base::Error> failure;
  for (;;) {
    auto msg = ch_.Recv();
    if (!msg) break;
    if (msg->err) {
      failure = msg->err;
      msg->cb(0, msg->err);
      break;
    }
    auto [n, err] = cl_->AwaitACK(msg->seq);
    // The connection is closed before the callback learns of the failure,
    // so whatever the owner does next finds it closed.
    if (err) (void)cl_->Close();
    msg->cb(n, err);
    if (err) {
      failure = err;
      break;
    }
  }
  // Draining: every window still queued or sent later fails with the
  // error that stopped the loop, until the queue closes.
  for (;;) {
    auto msg = ch_.Recv();
    if (!msg) break;
    // A window whose own write failed replaces the remembered error, so its callback and later
    // ones report the newer cause.
    if (msg->err) failure = msg->err;
    msg->cb(0, failure ? *failure : base::ErrEOF());
  }
}

void AsyncClient::stopQueue() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ch_.Close();
  }
  // Close, Release and the destructor all come here, and a thread can be joined only once. A
  // callback must not call Close or Release, as that would have the ACK thread join itself.
  std::call_once(joined_, [this] { ack_.join(); });
}

base::Status AsyncClient::Close() {
  // Closing the connection first ends the ACK thread's read; its drain then
  // frees a Send waiting to queue, which lets the lock below be taken.
  auto st = cl_->Close();
  stopQueue();
  return st;
}

// With the connection still open, the join can last until the window being awaited gets its ACKs
// or a read deadline passes.
void AsyncClient::Release() { stopQueue(); }

}  // namespace windlass::client::v2
