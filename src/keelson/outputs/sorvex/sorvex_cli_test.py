"""The sorvex output of the built agent: a log task ships its lines to a fake
bulk API (GET / answers a version, POST /_bulk is read as line pairs and
answered item by item), plain and gzipped."""

import gzip
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIN = os.environ["SKERRY_BIN"]


class FakeSorvex:
    def __init__(self, test, version):
        self.version = version
        self.bulks, self.problems = [], []
        self.cond = threading.Condition()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path != "/":
                    return self.answer(404, {"error": "no route"})
                self.answer(200, {"version": {"number": fake.version}})

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                problems = []
                if self.path != "/_bulk":
                    problems.append("path " + self.path)
                if self.headers.get("Accept") != "application/json":
                    problems.append("Accept %r" % self.headers.get("Accept"))
                if self.headers.get("Content-Type") != "application/json; charset=UTF-8":
                    problems.append("Content-Type %r" % self.headers.get("Content-Type"))
                if not self.headers.get("Hostname") or not self.headers.get("Ip"):
                    problems.append("identification headers missing")
                gzipped = self.headers.get("Content-Encoding") == "gzip"
                body = gzip.decompress(raw) if gzipped else raw
                lines = body.decode().split("\n")
                if lines[-1] != "":
                    problems.append("last line without newline")
                # A strict reader: a duplicate key refuses the document.
                def pairs(items):
                    keys = [k for k, _ in items]
                    if len(set(keys)) != len(keys):
                        problems.append("duplicate keys in %r" % keys)
                    return dict(items)

                lines = [json.loads(l, object_pairs_hook=pairs) for l in lines[:-1]]
                actions, docs = lines[0::2], lines[1::2]
                for a in actions:
                    if list(a) not in (["index"], ["create"]) or "_index" not in a[list(a)[0]]:
                        problems.append("bad action %r" % a)
                items = [{list(a)[0]: {"_index": a[list(a)[0]]["_index"], "status": 201}} for a in actions]
                with fake.cond:
                    fake.bulks.append({"gzipped": gzipped, "raw": raw, "lines": len(lines),
                                       "actions": actions, "docs": docs})
                    fake.problems.extend(problems)
                    fake.cond.notify_all()
                self.answer(200, {"took": 1, "errors": False, "items": items})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        test.addCleanup(self.stop)

    def wait_docs(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while sum(len(b["docs"]) for b in self.bulks) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def agent_env(home):
    env = dict(os.environ)
    for k in ("INVOCATION_ID", "KRO_CONTAINER_TAG", "HTTP_PROXY", "http_proxy"):
        env.pop(k, None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


class SorvexCLI(unittest.TestCase):
    def run_agent(self, server, extra="", index="index: 'skerry-test'", root="", lines=("one", "two", "three"),
                  input_extra=""):
        home = tempfile.mkdtemp(prefix="skerry-sorvex-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "logs"))
        log = os.path.join(home, "logs", "app.log")
        with open(log, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write(root + "logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input: {type: log, paths: ['%s'], scan_frequency: 200ms%s}\n"
                    "    output:\n"
                    "      sorvex: {hosts: ['http://127.0.0.1:%d']%s%s}\n"
                    % (log, input_extra, server.port, ", " + index if index else "", extra))
        err = open(os.path.join(home, "agent.err"), "w+")
        self.addCleanup(err.close)
        agent = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.DEVNULL, stderr=err,
                                 stdin=subprocess.DEVNULL, env=agent_env(home))
        try:
            arrived = server.wait_docs(len(lines))
        finally:
            agent.send_signal(signal.SIGTERM)
            code = agent.wait(timeout=60)
        err.seek(0)
        text = err.read()
        self.assertTrue(arrived, text[-3000:])
        self.assertEqual(code, 0, text[-3000:])
        self.assertEqual(server.problems, [])
        return text

    def test_three_lines_make_one_bulk_request_by_server_version(self):
        for version, doc_type in (("6.8.23", "doc"), ("7.10.2", None)):
            with self.subTest(version=version):
                server = FakeSorvex(self, version)
                self.run_agent(server)
                self.assertEqual(len(server.bulks), 1)
                bulk = server.bulks[0]
                self.assertEqual(bulk["lines"], 6)
                self.assertFalse(bulk["gzipped"])
                self.assertEqual([d["@raw"] for d in bulk["docs"]], ["one", "two", "three"])
                for a in bulk["actions"]:
                    self.assertEqual(a["index"]["_index"], "skerry-test")
                    self.assertEqual(a["index"].get("_type"), doc_type)

    def test_the_index_comes_from_the_agents_index_management(self):
        # No index configured: the default index, dated by each event's stamp.
        server = FakeSorvex(self, "7.10.2")
        self.run_agent(server, index="")
        actions = [a for b in server.bulks for a in b["actions"]]
        docs = [d for b in server.bulks for d in b["docs"]]
        self.assertEqual(len(actions), 3)
        for a, d in zip(actions, docs):
            self.assertEqual(a["index"]["_index"], "skerry-1.1.1-" + d["@timestamp"][:10].replace("-", "."))
        # Lifecycle management on: the write alias, whatever the output names.
        server = FakeSorvex(self, "7.10.2")
        text = self.run_agent(server, root="setup.ilm.enabled: true\n")
        for a in (a for b in server.bulks for a in b["actions"]):
            self.assertEqual(a["index"]["_index"], "skerry-1.1.1")
        # The output's key named by its path in the configuration.
        self.assertIn("Set tasks.0.output.sorvex.index to 'skerry-1.1.1' as ILM is enabled.", text)
        # indices rules come first.
        server = FakeSorvex(self, "7.10.2")
        self.run_agent(server, index="index: other, indices: [{index: by-rule, when: {contains: {'@raw': tw}}}]")
        names = [a["index"]["_index"] for b in server.bulks for a in b["actions"]]
        docs = [d["@raw"] for b in server.bulks for d in b["docs"]]
        self.assertEqual(dict(zip(docs, names)), {"one": "other", "two": "by-rule", "three": "other"})

    def test_compressed_bodies_inflate_to_the_plain_lines(self):
        server = FakeSorvex(self, "7.10.2")
        self.run_agent(server, ", compression_level: 5")
        self.assertEqual(len(server.bulks), 1)
        bulk = server.bulks[0]
        self.assertTrue(bulk["gzipped"])
        self.assertEqual(bulk["raw"][:2], b"\x1f\x8b")
        plain = gzip.decompress(bulk["raw"]).decode()
        # The inflated text is exactly the plain body of these documents.
        expected = "".join(json.dumps(a, separators=(",", ":")) + "\n" + json.dumps(d, separators=(",", ":")) + "\n"
                           for a, d in zip(bulk["actions"], bulk["docs"]))
        self.assertEqual(plain, expected)
        self.assertEqual([d["@raw"] for d in bulk["docs"]], ["one", "two", "three"])

    def test_lines_carrying_their_own_time_are_documents_with_one_timestamp(self):
        # The strict fake refuses a duplicate key (run_agent checks it).
        lines = ('{"@timestamp":"2020-01-01T00:00:00Z","m":"a"}', '{"@timestamp":"2020-01-02T00:00:00Z","m":"b"}',
                 '{"@timestamp":"soon","m":"c"}')
        for overwrite in ("true", "false"):
            with self.subTest(overwrite_keys=overwrite):
                server = FakeSorvex(self, "7.10.2")
                self.run_agent(server, lines=lines, input_extra=", json: {overwrite_keys: %s}" % overwrite)
                docs = [d for b in server.bulks for d in b["docs"]]
                self.assertEqual([d["m"] for d in docs], ["a", "b", "c"])
                if overwrite == "true":
                    self.assertEqual([d["@timestamp"][:10] for d in docs[:2]], ["2020-01-01", "2020-01-02"])
                    self.assertEqual(docs[2]["error"]["message"], "@timestamp not overwritten (parse error on soon)")
                else:
                    self.assertFalse(any(d["@timestamp"].startswith("2020") for d in docs), docs)


if __name__ == "__main__":
    unittest.main()
