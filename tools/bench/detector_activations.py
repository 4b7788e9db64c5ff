#!/usr/bin/python3
"""The activation bytes `corvane generate` reports for the shared detectors and variants of them.

Variants of ../shared/models/tflite/glow-ops/tflite_detection_post_processing_{fast,regular}.tflite
(1917 anchors, 90 classes and a background column), written with flatc and the schema in the tree:

    fast, regular           the models as they are
    fast_3                  max_classes_per_detection 3 (three classes an anchor)
    fast_uint8              uint8 box codes (scale 0.05 about 128), scores (1/256 from 0) and
                            anchors (1/255 from 0), as a converter writes a quantised detector
    fast_uint8_3            uint8 and three classes an anchor
    regular_uint8           the regular detector with uint8 inputs, as fast_uint8
    regular_no_background   the scores without their background column (90 a row)

For each: "activations (rw)" of generate's report and whether the kernel works inside its inputs
(`.in_place` of network.c).

    tools/bench/detector_activations.py [--corvane PATH] [--models DIR] [--target NAME] [--keep DIR]

--keep DIR leaves each variant's model and generate folders in DIR/<variant>.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCHEMA = os.path.join(ROOT, "src", "formats", "tflite", "tflite_model.fbs")


def to_json(model, work):
    subprocess.run(["flatc", "--json", "--strict-json", "--raw-binary", "-o", work, SCHEMA, "--", model], check=True)
    return json.load(open(os.path.join(work, os.path.splitext(os.path.basename(model))[0] + ".json")))


def to_model(m, path, work):
    src = os.path.join(work, os.path.splitext(os.path.basename(path))[0] + ".json")
    with open(src, "w") as f:
        json.dump(m, f)
    subprocess.run(["flatc", "-b", "-o", os.path.dirname(path), SCHEMA, src], check=True)


def set_option(options, key, value):
    """Writes an integer option of the FlexBuffers map of a custom operator (keys sorted, values
    4 bytes each after the map's size, as the converter writes the detector's)."""
    b = bytes(options)
    keys = []
    for k in b.split(b"\x00"):  # the keys' strings come first, each ended by a zero byte
        if not re.fullmatch(rb"[a-z_]+", k):
            break
        keys.append(k.decode())
    keys.sort()
    if key not in keys:
        raise SystemExit(f"no option {key} in the custom options")
    size = len(keys).to_bytes(4, "little")
    at = b.rfind(size)
    if at < 0:
        raise SystemExit("the custom options are not a map of 4-byte values")
    slot = at + 4 + 4 * keys.index(key)
    out = bytearray(b)
    out[slot:slot + 4] = int(value).to_bytes(4, "little", signed=True)
    return list(out)


def variant(m, classes3, uint8, no_background=False):
    m = json.loads(json.dumps(m))
    sg = m["subgraphs"][0]
    op = sg["operators"][0]
    if no_background:
        for t in sg["tensors"]:
            if t.get("name") == "raw_outputs/class_predictions":
                t["shape"][-1] -= 1
    if classes3:
        op["custom_options"] = set_option(op["custom_options"], "max_classes_per_detection", 3)
    if uint8:
        import struct
        quant = {"anchors": (1 / 255, 0), "raw_outputs/box_encodings": (0.05, 128),
                 "raw_outputs/class_predictions": (1 / 256, 0)}
        for t in sg["tensors"]:
            if t.get("name") not in quant:
                continue
            scale, zero = quant[t["name"]]
            t["type"] = "UINT8"
            t["quantization"] = {"scale": [scale], "zero_point": [zero]}
            buf = m["buffers"][t["buffer"]]
            if buf.get("data"):
                values = struct.unpack("<%df" % (len(buf["data"]) // 4), bytes(buf["data"]))
                buf["data"] = [max(0, min(255, round(v / scale) + zero)) for v in values]
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", default=os.path.join(ROOT, "build", "corvane"))
    ap.add_argument("--models", default=os.path.join(ROOT, "..", "shared", "models", "tflite", "glow-ops"))
    ap.add_argument("--target", default="pelmoh7")
    ap.add_argument("--keep", help="leave each variant's model and folders in DIR/<variant>")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="detector_activations_") as scratch:
        work = os.path.abspath(args.keep) if args.keep else scratch
        os.makedirs(work, exist_ok=True)
        base = {kind: to_json(os.path.join(os.path.abspath(args.models),
                                           f"tflite_detection_post_processing_{kind}.tflite"), work)
                for kind in ("fast", "regular")}
        print("| variant | activations (rw) | in place |")
        print("|---|---|---|")
        for name, kind, classes3, uint8, no_background in [
                ("fast", "fast", False, False, False), ("fast_3", "fast", True, False, False),
                ("fast_uint8", "fast", False, True, False), ("fast_uint8_3", "fast", True, True, False),
                ("regular", "regular", False, False, False), ("regular_uint8", "regular", False, True, False),
                ("regular_no_background", "regular", False, False, True)]:
            d = os.path.join(work, name)
            os.makedirs(d, exist_ok=True)
            path = os.path.join(d, "m.tflite")
            to_model(variant(base[kind], classes3, uint8, no_background), path, d)
            r = subprocess.run([args.corvane, "generate", "-m", path, "--target", args.target, "-o",
                                os.path.join(d, "g"), "-w", os.path.join(d, "w")], capture_output=True, text=True)
            if r.returncode != 0:
                print(f"| {name} | generate failed: {(r.stdout + r.stderr).strip().splitlines()[-1]} | |")
                continue
            report = open(os.path.join(d, "g", "network_generate_report.txt")).read()
            act = re.search(r"activations \(rw\) *: *([0-9,]+ B)", report)
            code = open(os.path.join(d, "g", "network.c")).read()
            place = re.search(r"\.in_place = ([01])", code)
            print(f"| {name} | {act.group(1) if act else '?'} | {place.group(1) if place else '?'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
