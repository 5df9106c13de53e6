#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: the shipped assets plus small variants made here."""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def copy(target, src, name=None):
    put(target, name or os.path.basename(src), open(os.path.join(ROOT, src), "rb").read())


def wav(rate, channels, bits, fmt_tag, frames, extensible=False):
    block = channels * bits // 8
    data = bytes((i * 37) & 0xFF for i in range(frames * block))
    if extensible:
        guid = struct.pack("<H", fmt_tag) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 0) + guid
    else:
        fmt = struct.pack("<HHIIHH", fmt_tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def npy(values, header=None):
    h = header or "{'descr': '<f8', 'fortran_order': False, 'shape': (%d,), }" % len(values)
    pad = (64 - (10 + len(h) + 1) % 64) % 64
    h = h + " " * pad + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(h)) + h.encode() + struct.pack("<%dd" % len(values), *values)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    # WAV loader: the shipped sounds and short files of every stored type it reads or refuses.
    for s in ("counter.wav", "dodge.wav"):
        copy("fuzz_wav", "assets/sounds/" + s)
    for rate, ch, bits, tag, ext in [(48000, 1, 16, 1, False), (44100, 2, 16, 1, False), (32000, 1, 8, 1, False),
                                     (48000, 2, 24, 1, False), (16000, 1, 32, 1, False), (48000, 1, 32, 3, False),
                                     (22050, 1, 64, 3, False), (48000, 2, 16, 1, True), (8000, 1, 64, 1, False),
                                     (8000, 1, 8, 7, False)]:
        put("fuzz_wav", "gen_%d_%dch_%dbit_tag%d%s.wav" % (rate, ch, bits, tag, "_ext" if ext else ""),
            wav(rate, ch, bits, tag, 64, ext))
    # NPY cache: valid caches of several lengths, header spellings the format allows, and near misses.
    samples = [0.5, -0.25, 1e-300, float("inf"), float("nan"), 0.0, -0.0, 3.0]
    npys = {
        "empty.npy": npy([]),
        "one.npy": npy([1.0]),
        "eight.npy": npy(samples),
        "long.npy": npy([i / 97.0 for i in range(600)]),
        "fortran.npy": npy(samples, "{'descr': '<f8', 'fortran_order': True, 'shape': (8,), }"),
        "reordered.npy": npy(samples, '{"shape": (8,), "descr": "<f8", "fortran_order": False}'),
        "two_dims.npy": npy(samples, "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 4), }"),
        "f4.npy": npy(samples, "{'descr': '<f4', 'fortran_order': False, 'shape': (16,), }"),
        "short_data.npy": npy(samples)[:-5],
    }
    for name, data in npys.items():
        put("fuzz_npy", name, data)
        put("fuzz_audio_cache", name, data)
    # Templates and screenshots: the shipped PNGs (small ones for the screenshot target as well).
    for t in ("battle.png", "bite.png", "done.png", "wait.png"):
        copy("fuzz_template", "assets/templates/" + t)
        copy("fuzz_screenshot", "assets/templates/" + t, "tpl_" + t)
    for b in ("done.png", "done2.png"):
        copy("fuzz_screenshot", "assets/bg/" + b)
    # Process lists in the platform's "pid command" form.
    put("fuzz_process_list", "plain.txt",
        b"1 /sbin/init\n412 /usr/bin/Xvfb :99\n913 /Applications/Korvel.app/Contents/MacOS/Korvel --fullscreen\n")
    put("fuzz_process_list", "crashpad_first.txt",
        b"77 /Applications/Korvel.app/Contents/Frameworks/Crashpad Handler --database=x\n"
        b"78 /Applications/Korvel.app/Contents/MacOS/Korvel\n")
    put("fuzz_process_list", "odd_lines.txt",
        "Korvel\n +12 /Applications/Korvel.app/x\r\n\t\n-5 /Applications/Korvel.app/\n"
        "99999999999999999999 /Applications/Korvel.app/a\n42\n43 \u3000/Applications/Korvel.app/\u3000\n"
        .encode() + b"44 \xff\xfe/Applications/Korvel.app/b\n")
    put("fuzz_process_list", "none.txt", b"1 /sbin/init\n2 /usr/lib/systemd/systemd-journald\n")
    # Helper standard error: diagnostics, CRLF, invalid UTF-8, a last line without its newline.
    put("fuzz_stderr_lines", "messages.txt",
        "[audio_process_tap] stream pid=913\n连接声音服务器失败: Connection refused\r\n\n   \n".encode())
    put("fuzz_stderr_lines", "binary.txt", b"\xff\xfe\xc3\x28 half\x00line\x1f\x1c\nlast without newline")
    put("fuzz_stderr_lines", "long.txt", b"x" * 9000 + b"\n" + b"y" * 5000)
    # Text forms: mixed scripts, full-width and Unicode blanks, quotes, broken sequences.
    put("fuzz_format", "mixed.txt", "  找不到进程：'Korvel' \"it's\"\u3000\u00a0\t\n".encode())
    put("fuzz_format", "broken.txt", b"\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xe2\x82 tail")
    put("fuzz_format", "controls.txt", bytes(range(0, 128)))
    # Window lists are decoded by FuzzedDataProvider; a few byte strings give the mutator a start.
    put("fuzz_window_list", "zeros.bin", b"\x00" * 256)
    put("fuzz_window_list", "korvel.bin", b"Korvel\\" + bytes(range(256)))
    put("fuzz_window_list", "ff.bin", b"\xff" * 256)
    return 0


if __name__ == "__main__":
    sys.exit(main())
