"""An independent peer of the runtime service, on the Python gRPC stack.

server SOCKET: serves one running container until its standard input ends.
client SOCKET: lists the containers and asks for each one's status.
"""
import sys
from concurrent import futures

import grpc

from keelson.common.cri.api import api_pb2, api_pb2_grpc


class Runtime(api_pb2_grpc.RuntimeServiceServicer):
    def ListContainers(self, request, context):
        c = api_pb2.Container(
            id="py-1",
            metadata=api_pb2.ContainerMetadata(name="app"),
            image=api_pb2.ImageSpec(image="python:3"),
            state=api_pb2.CONTAINER_RUNNING,
            created_at=1700000000000000000,
            labels={"io.kubernetes.pod.uid": "u-py", "io.kubernetes.container.name": "app"},
        )
        return api_pb2.ListContainersResponse(containers=[c])

    def ContainerStatus(self, request, context):
        if request.container_id != "py-1" or request.verbose:
            context.abort(grpc.StatusCode.NOT_FOUND, "no such container")
        st = api_pb2.ContainerStatus(
            id="py-1",
            state=api_pb2.CONTAINER_RUNNING,
            mounts=[api_pb2.Mount(container_path="/data", host_path="/srv/py")],
            log_path="/var/log/pods/py/app/0.log",
        )
        return api_pb2.ContainerStatusResponse(status=st)


def main():
    mode, sock = sys.argv[1], sys.argv[2]
    if mode == "server":
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        api_pb2_grpc.add_RuntimeServiceServicer_to_server(Runtime(), server)
        server.add_insecure_port("unix:" + sock)
        server.start()
        print("ready", flush=True)
        sys.stdin.read()
        server.stop(0)
        return
    with grpc.insecure_channel("unix:" + sock) as ch:
        stub = api_pb2_grpc.RuntimeServiceStub(ch)
        resp = stub.ListContainers(api_pb2.ListContainersRequest(), timeout=10)
        for c in resp.containers:
            st = stub.ContainerStatus(api_pb2.ContainerStatusRequest(container_id=c.id), timeout=10)
            mounts = ",".join(f"{m.container_path}={m.host_path}" for m in st.status.mounts)
            labels = ",".join(f"{k}={v}" for k, v in sorted(c.labels.items()))
            print("container", c.id, c.image.image, c.state, c.created_at, labels, mounts, st.status.log_path)


if __name__ == "__main__":
    main()
