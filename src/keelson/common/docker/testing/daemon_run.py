"""Runs a container on a private dockerd for the watcher's tests.

import SOCKET ROOTFS_TAR: imports the image "skerry-sleeper:1".
run SOCKET NAME: starts a container of it (labels app=NAME, env MODE=prod) and prints its id.
kill SOCKET ID: kills a container (it dies).
"""
import sys

import docker

client = docker.DockerClient(base_url="unix://" + sys.argv[2], version="auto", timeout=30)
if sys.argv[1] == "import":
    client.api.import_image(src=sys.argv[3], repository="skerry-sleeper", tag="1")
elif sys.argv[1] == "run":
    c = client.containers.run("skerry-sleeper:1", ["/sleeper"], detach=True, network_mode="none",
                              labels={"app": sys.argv[3]}, environment={"MODE": "prod"}, name=sys.argv[3])
    print(c.id)
elif sys.argv[1] == "kill":
    client.containers.get(sys.argv[3]).kill()
client.close()
