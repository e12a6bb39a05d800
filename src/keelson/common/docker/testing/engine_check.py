"""Checks the Docker Engine stand-in with an independent client."""
import sys

import docker

client = docker.DockerClient(base_url=sys.argv[1], version="auto", timeout=10)
for c in client.containers.list():
    print("list", c.name, c.id, ",".join(f"{k}={v}" for k, v in sorted(c.labels.items())))
    info = client.api.inspect_container(c.id)
    print("inspect", info["LogPath"].rsplit("/", 1)[-1], ",".join(info["Config"]["Env"]))
for ev in client.events(decode=True, filters={"type": "container", "event": ["die"]}):
    print("event", ev["Action"], ev["Actor"]["ID"])
    break
client.close()
