#!/usr/bin/env python3
"""Checks the files the macOS bundle is made of, on any system: the
configured Info.plist, the entitlements, the icon (a well-formed icns file
that holds the sizes the Finder and the Dock use, made from the current SVG
when the tools to make it are at hand), and that the bundle copies every page
file of src/quilmar/pages.txt (the start-up check refuses a bundle without
one of them).

check_bundle_files.py <Info.plist> <version> <bundle id> <entitlements.plist> <Orvessa.icns> <make-icns.sh>
                      <pages.txt> <bundle-pages.txt> [<console entry>]
    (with the console entry of this build: a copy of it in the bundle's
    layout, Contents/MacOS beside the pages the bundle copies in
    Contents/Resources/quilmar, starts and serves every page of the list)
check_bundle_files.py --bundle <Orvessa翻译.app> <pages.txt>
    (on a Mac, for the made bundle: Contents/Resources/quilmar holds every
    page of the list, each the same as its source, and nothing else)
"""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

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


def read_page_list(path):
    """The page files of pages.txt: the first word of each line that is
    neither blank nor a comment."""
    pages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                pages.append(line.split()[0])
    expect("index.html" in pages, f"{path} names no index.html")
    return pages


def check_bundle_page_list(page_list, bundle_pages):
    pages = read_page_list(page_list)
    source_dir = os.path.dirname(os.path.abspath(page_list))
    with open(bundle_pages, encoding="utf-8") as f:
        copied = [line.strip() for line in f if line.strip()]
    expect(sorted(os.path.basename(p) for p in copied) == sorted(pages),
           f"the bundle copies {sorted(os.path.basename(p) for p in copied)}, pages.txt names {sorted(pages)}")
    for path in copied:
        expect(os.path.dirname(os.path.abspath(path)) == source_dir and os.path.isfile(path),
               f"the bundle copies {path}, not a page file of {source_dir}")


def read_page_routes(path):
    """(file, path served at) of each page line of pages.txt."""
    with open(path, encoding="utf-8") as f:
        rows = [line.split("#")[0].split() for line in f]
    return [(row[0], row[1]) for row in rows if len(row) >= 2]


def check_bundle_layout_starts(console_entry, page_list, bundle_pages):
    """The console entry copied into the bundle's layout, with the pages the
    bundle copies: it starts (the start-up check finds every page), answers
    /api/status and serves each page of the list from Contents/Resources."""
    with open(bundle_pages, encoding="utf-8") as f:
        copied = [line.strip() for line in f if line.strip()]
    token = "bundle-layout-token-0123456789abcdefghijklm"
    with tempfile.TemporaryDirectory() as work:
        contents = os.path.join(work, "Orvessa翻译.app", "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        resources = os.path.join(contents, "Resources", "quilmar")
        os.makedirs(resources)
        program = os.path.join(contents, "MacOS", os.path.basename(console_entry))
        shutil.copy2(console_entry, program)
        for path in copied:
            shutil.copy2(path, resources)
        env = dict(os.environ, LOCAL_TRANSLATOR_NO_OPEN="1", LOCAL_TRANSLATOR_PORT="0",
                   LOCAL_TRANSLATOR_SESSION_TOKEN=token)
        env.pop("DISPLAY", None)
        with subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, encoding="utf-8") as server:
            try:
                server.stdout.readline()
                address = server.stdout.readline().strip()
                if not address.startswith("http://127.0.0.1:"):
                    server.wait(10)
                    failures.append(f"the program in the bundle's layout did not start: {server.stderr.read()}")
                    return
                base = address.split("/#")[0]
                request = urllib.request.Request(base + "/api/status", headers={"X-Local-Token": token})
                with urllib.request.urlopen(request, timeout=10) as reply:
                    expect(reply.status == 200, f"/api/status answered {reply.status}")
                for page, route in read_page_routes(page_list):
                    with urllib.request.urlopen(base + route, timeout=10) as reply:
                        with open(os.path.join(resources, page), "rb") as f:
                            expect(reply.read() == f.read(), f"{route} is not {page} of the bundle's layout")
            finally:
                server.terminate()
                server.wait(15)


def check_bundle_pages(app, page_list):
    pages = read_page_list(page_list)
    source_dir = os.path.dirname(os.path.abspath(page_list))
    bundled_dir = os.path.join(app, "Contents", "Resources", "quilmar")
    bundled = sorted(os.listdir(bundled_dir)) if os.path.isdir(bundled_dir) else []
    expect(bundled == sorted(pages), f"{bundled_dir} holds {bundled}, pages.txt names {sorted(pages)}")
    for page in pages:
        path = os.path.join(bundled_dir, page)
        if not os.path.isfile(path):
            continue  # named above
        with open(path, "rb") as a, open(os.path.join(source_dir, page), "rb") as b:
            expect(a.read() == b.read(), f"{path} is not the same as its source")
    print(f"the bundle holds the {len(pages)} pages of {page_list}: {' '.join(pages)}")


def main():
    if sys.argv[1] == "--bundle":
        check_bundle_pages(sys.argv[2], sys.argv[3])
    else:
        plist, version, bundle_id, entitlements, icns, make_icns, page_list, bundle_pages = sys.argv[1:9]
        check_info(plist, version, bundle_id)
        check_entitlements(entitlements)
        check_icns(icns)
        check_icon_is_current(icns, make_icns)
        check_bundle_page_list(page_list, bundle_pages)
        if len(sys.argv) > 9:
            check_bundle_layout_starts(sys.argv[9], page_list, bundle_pages)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
