#!/usr/bin/env python3
"""Checks the files the macOS bundle is made of, on any system: the
configured Info.plist, the entitlements, and the icon (a well-formed icns
file that holds the sizes the Finder and the Dock use, made from the current
SVG when the tools to make it are at hand).

check_bundle_files.py <Info.plist> <version> <bundle id> <entitlements.plist> <Orvessa.icns> <make-icns.sh>
"""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile

failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


def check_info(path, version, bundle_id):
    with open(path, "rb") as f:
        info = plistlib.load(f)
    wanted = {
        "CFBundleIdentifier": bundle_id,
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "CFBundleExecutable": "start_local",
        "CFBundleIconFile": "Orvessa.icns",
        "CFBundlePackageType": "APPL",
        "CFBundleName": "Orvessa翻译",
        "LSMinimumSystemVersion": "12.0",
        "NSHighResolutionCapable": True,
    }
    for key, value in wanted.items():
        expect(info.get(key) == value, f"Info.plist {key}: {info.get(key)!r}, expected {value!r}")
    usage = info.get("NSMicrophoneUsageDescription", "")
    expect("麦克风" in usage and "OBS" in usage, f"Info.plist NSMicrophoneUsageDescription: {usage!r}")


def check_entitlements(path):
    with open(path, "rb") as f:
        entitlements = plistlib.load(f)
    expect(entitlements == {"com.apple.security.device.audio-input": True},
           f"entitlements: {entitlements!r}, expected only the audio input")


def check_icns(path):
    with open(path, "rb") as f:
        data = f.read()
    expect(data[:4] == b"icns", "icns: no 'icns' magic")
    expect(int.from_bytes(data[4:8], "big") == len(data), "icns: the header's length is not the file's")
    types = {}
    at = 8
    while at + 8 <= len(data):
        kind, length = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "big")
        if length < 8 or at + length > len(data):
            failures.append(f"icns: element {kind!r} at {at} has a bad length {length}")
            return
        types[kind] = data[at + 8:at + length]
        at += length
    expect(at == len(data), "icns: elements do not end with the file")
    for kind in (b"is32", b"s8mk", b"il32", b"l8mk", b"it32", b"t8mk", b"ic08", b"ic09"):
        expect(kind in types, f"icns: no {kind.decode()} element")
    for kind in (b"ic08", b"ic09"):  # 256 and 512 pixels: JPEG 2000 or PNG
        payload = types.get(kind, b"")
        expect(payload.startswith(b"\x00\x00\x00\x0cjP  ") or payload.startswith(b"\x89PNG\r\n\x1a\n"),
               f"icns: {kind.decode()} is neither JPEG 2000 nor PNG")


def check_icon_is_current(icns, make_icns):
    if not (shutil.which("rsvg-convert") and shutil.which("png2icns")):
        print("icon freshness not checked: rsvg-convert or png2icns missing")
        return
    with tempfile.TemporaryDirectory() as work:
        fresh = os.path.join(work, "fresh.icns")
        subprocess.run([make_icns, fresh], check=True)
        with open(fresh, "rb") as a, open(icns, "rb") as b:
            expect(a.read() == b.read(),
                   "the committed icon is not the one the SVG makes: run scripts/make-icns.sh and commit it")


def main():
    plist, version, bundle_id, entitlements, icns, make_icns = sys.argv[1:7]
    check_info(plist, version, bundle_id)
    check_entitlements(entitlements)
    check_icns(icns)
    check_icon_is_current(icns, make_icns)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
