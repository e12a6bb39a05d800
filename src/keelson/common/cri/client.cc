/*
 * Finds the container runtime's Unix socket and wraps its gRPC stub behind Client. NewCRIClient
 * walks the socket table, skips paths without a file, and returns a GrpcClient over the first
 * channel that connects, after SetCriKind has stored that entry's kind and told the hook. Both
 * RPCs run through one private template that pins the stub, ties deadline and stop token to the
 * call, and turns a bad status into an error. Kind and hook are process-wide under one mutex; each
 * client guards its channel and stub with its own.
 */
#include "keelson/common/cri/client.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <mutex>

#include "base/format.h"
#include "keelson/common/cri/api/api.grpc.pb.h"
#include "keelson/logp/logp.h"

namespace keelson::common::cri {

namespace {

std::mutex kind_mu;
std::string kind_value;
std::function<void(const std::string&)> kind_hook;

// The numeric code goes into the text, so a NOT_FOUND status reads "rpc error: code = 5 desc =
// ...".
base::Error StatusError(const grpc::Status& st) {
  return base::Error(base::Sprintf("rpc error: code = %d desc = %s", static_cast<int>(st.error_code()),
                                   st.error_message()));
}

class GrpcClient final : public Client {
 public:
  explicit GrpcClient(std::shared_ptr<grpc::Channel> ch)
      : channel_(std::move(ch)), stub_(std::shared_ptr<pb::RuntimeService::Stub>(pb::RuntimeService::NewStub(channel_))) {}

  base::Result<pb::ContainerStatusResponse> ContainerStatus(const pb::ContainerStatusRequest& req, Deadline deadline,
                                                            std::stop_token stop) override {
    pb::ContainerStatusResponse resp;
    return call(deadline, stop, resp, [&](auto& stub, grpc::ClientContext* ctx) {
      return stub.ContainerStatus(ctx, req, &resp);
    });
  }

  base::Result<pb::ListContainersResponse> ListContainers(const pb::ListContainersRequest& req, Deadline deadline,
                                                          std::stop_token stop) override {
    pb::ListContainersResponse resp;
    return call(deadline, stop, resp, [&](auto& stub, grpc::ClientContext* ctx) {
      return stub.ListContainers(ctx, req, &resp);
    });
  }

  // Drops only this object's references: a call that has already copied the stub runs on to its
  // own end. Closing twice is harmless.
  void Close() override {
    std::lock_guard l(mu_);
    stub_.reset();
    channel_.reset();
  }

 private:
  template <class Resp, class F>
  base::Result<Resp> call(Deadline deadline, std::stop_token stop, Resp& resp, F f) {
    std::shared_ptr<pb::RuntimeService::Stub> stub;
    {
      // The lock covers the copy alone, so calls run in parallel and Close never waits for a slow
      // RPC.
      std::lock_guard l(mu_);
      stub = stub_;
    }
    if (!stub) return base::Unexpected(base::Error("rpc error: the connection is closed"));
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    // Must be declared after ctx: it is destroyed first, and its destructor waits for a callback
    // running on another thread, so TryCancel cannot touch a dead context.
    std::stop_callback cancel(stop, [&ctx] { ctx.TryCancel(); });
    grpc::Status st = f(*stub, &ctx);
    if (!st.ok()) return base::Unexpected(StatusError(st));
    return std::move(resp);
  }

  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::RuntimeService::Stub> stub_;
};

}  // namespace

std::string CriKind() {
  std::lock_guard l(kind_mu);
  return kind_value;
}

void SetCriKind(std::string kind) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard l(kind_mu);
    kind_value = kind;
    hook = kind_hook;
  }
  // Runs outside the lock, so the hook may itself call CriKind or OnCriKind without deadlock.
  if (hook) hook(kind);
}

void OnCriKind(std::function<void(const std::string&)> hook) {
  std::lock_guard l(kind_mu);
  kind_hook = std::move(hook);
}

std::vector<SocketEntry> DefaultUnixAddrs(std::string_view root) {
  // "/h/" becomes "/h", giving "/h/var/run/..."; a lone "/" is kept.
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return {
      {r + "/var/run/dockershim.sock", "docker"},
      {r + "/run/dockershim.sock", "docker"},
      {r + "/var/run/containerd/containerd.sock", "containerd"},
      {r + "/run/containerd/containerd.sock", "containerd"},
      {r + "/var/run/crio/crio.sock", "crio"},
      {r + "/run/crio/crio.sock", "crio"},
  };
}

base::Result<std::shared_ptr<Client>> NewCRIClient(const ConnectOptions& opts) {
  const auto sockets = opts.sockets.empty() ? DefaultUnixAddrs(opts.root) : opts.sockets;
  // Holds only the latest failure, so the returned error names the last path tried.
  std::optional<base::Error> last;
  for (const auto& [path, kind] : sockets) {
    const std::string context =
        base::Sprintf("connect to '%s', make sure you are running as root and the endpoint has been started", path);
    struct stat st{};
    // Without this check each absent path would wait out the whole dial time-out.
    if (::stat(path.c_str(), &st) != 0) {
      last = base::Error(context, base::Error(base::Sprintf("dial unix %s: no such socket file", path)));
      continue;
    }
    grpc::ChannelArguments args;
    // One local peer: no name resolution beyond the path, no proxies.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetMaxReceiveMessageSize(16 << 20);
    auto channel = grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
    // The time-out starts afresh for each socket, so several dead socket files add up.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + opts.timeout)) {
      last = base::Error(context, base::Error("context deadline exceeded"));
      continue;
    }
    logp::Info("connected to %v", path);
    SetCriKind(kind);
    return std::shared_ptr<Client>(std::make_shared<GrpcClient>(std::move(channel)));
  }
  if (!last) return base::Unexpected(base::Error("no container runtime socket to try"));
  return base::Unexpected(*last);
}

}  // namespace keelson::common::cri
