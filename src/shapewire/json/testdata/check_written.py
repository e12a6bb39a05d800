# Reads pairs of lines: a JSON document written by our writer and a Python
# expression of the value it was made from; prints "ok N" or the first
# mismatches.
import json
import sys

def main(path):
    env = {"F": float.fromhex, "__builtins__": {}}
    bad = 0
    n = 0
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    for i in range(0, len(lines) - 1, 2):
        doc, expr = lines[i], lines[i + 1]
        n += 1
        try:
            got = json.loads(doc.decode("utf-8"))
        except Exception as e:  # noqa: BLE001
            got = ("error", str(e))
        want = eval(expr.decode("ascii"), env)  # our own generated text
        if got != want:
            bad += 1
            if bad <= 5:
                print("mismatch:", doc[:200], "want", expr[:200])
    print("ok" if bad == 0 else "bad", n)

main(sys.argv[1])
