#!/usr/bin/python3
"""Writes the registration unit of the collector's field definitions:
every fields.yml text as Base64 of its zlib stream."""
import base64, sys, zlib

out, *pairs = sys.argv[1:]
lines = ["// Generated from the fields/ texts; do not edit.", "", '#include "marram/include/include.h"', "",
         '#include "keelson/asset/asset.h"', "", "namespace marram::include {", "", "void RegisterAssets() {"]
for pair in pairs:
    name, prio, path = pair.split("=", 2)
    with open(path, "rb") as f:
        data = base64.b64encode(zlib.compress(f.read(), 9)).decode()
    chunks = [data[i:i + 100] for i in range(0, len(data), 100)]
    text = "\n".join('        "%s"' % c for c in chunks)
    lines.append('  if (auto st = keelson::asset::SetFields(kApplication, "%s", %s, [] {\n      return std::string(\n%s);\n    }); !st) {\n    base::Panic("registering the field definitions " "%s" ": " + st.error().Text());\n  }' % (name, prio, text, name))
lines += ["}", "", "}  // namespace marram::include", ""]
with open(out, "w") as f:
    f.write("\n".join(lines))
