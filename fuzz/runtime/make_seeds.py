#!/usr/bin/env python3
"""Writes the seeds and the dictionary of the runtime fuzz targets.

Each seed is a script of lines; the formats are at the top of each target.
The session target also gets every secure message of the protocol target's
seeds (run fuzz/protocol/make_seeds.py first) as a raw line.

    python3 fuzz/runtime/make_seeds.py
"""

import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent

SHIFT, OPTION, CONTROL, COMMAND = 0x20000, 0x80000, 0x40000, 0x100000

INPUT_SCRIPTS = {
    "text_ascii": ["t0 hello, world", "t0 a longer sentence than twenty units of text"],
    "text_clusters": ["t0 e\u0301\u00e9\U0001F1E9\U0001F1EA\U0001F468\u200d\U0001F469\u200d\U0001F467 ok",
                      "t%d \u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3092\u5165\u529b\u3057\u307e\u3059\u3002\u9577\u3044"
                      "\u6587\u7ae0" % SHIFT],
    "text_long_cluster": ["ta" + "\u0301" * 30, "t0 " + "\U0001F600" * 12],
    "chunks": ["c2 \U0001F600\U0001F600", "c0 e\u0301", "c5 \U0001F468\u200d\U0001F469\u200d\U0001F467x",
               "c20 \u0915\u094d\u0937\u093f", "c1 abc"],
    "keys": ["k0 1 0", "k0 0 0", "k56 1 %d" % SHIFT, "k1 1 0", "R"],
    "keys_held": ["k12 1 0", "k13 1 %d" % COMMAND, "m10 20"],
    "key_characters_us": ["l0", "k0 1 0 a", "k0 0 0 a", "k0 1 0 A", "k0 0 0 A", "k0 1 %d c" % COMMAND,
                          "k0 0 %d c" % COMMAND, "k0 1 0 \u00e9", "k0 0 0 \u00e9", "y@", "y~"],
    "key_characters_fr": ["l1", "k12 1 0 a", "k12 0 0 a", "k0 1 %d q" % COMMAND, "k0 1 0 \u00e9", "y\u00e9",
                          "ye\u0301", "y@", "y\u20ac", "k0 1 0 @"],
    "key_characters_de": ["l2", "k16 1 0 z", "k16 0 0 z", "y\u00df", "y\u00fc", "y\u20ac", "y{", "k0 1 %d z" % CONTROL],
    "key_characters_ru": ["l3", "k0 1 0 \u0444", "k0 0 0 \u0444", "k0 1 %d c" % COMMAND, "y\u0451", "yc",
                          "k8 1 %d v" % COMMAND],
    "key_characters_jp": ["l4", "k93 1 0 \u00a5", "k94 1 0 _", "y\\", "y\u00a5", "k0 1 %d \\" % COMMAND],
    "key_press_release_differ": ["l1", "k12 1 0 a", "k12 0 0 q", "k5 1 0", "k6 0 0 b"],
    "pointer": ["m10 10", "b0 1 10 10", "m20 20", "b0 0 20 20", "a100", "b1 1 5 5", "b2 1 5 5", "r",
                "b0 1 1 1", "a200", "b0 0 1 1", "b0 1 1 1"],
    "scroll": ["s0 -3", "s1.5 2.25", "s-1e308 1e308", "snan 0"],
    "layout_switch": ["l0", "k0 1 0 a", "l1", "k0 0 0 a", "l3", "k8 1 0 \u0441", "R", "k1 1 0"],
}

PNG = "89504e470d0a1a0a0000000d49484452"
# A whole 1x1 PNG, as an application copies it.
WHOLE_PNG = ("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
             "1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082")
CLIPBOARD_SCRIPTS = {
    "plain_text": ["thello", "g", "t", "g", "t\u00e9t\u00e9 \U0001F600"],
    "rich_kinds": ["r0 plainText public.utf8-plain-text hi", "r1 url public.url https://example.com/a?b",
                   "R2 png public.png " + PNG, "r3 rtf public.rtf {\\rtf1 hi}", "G"],
    "rich_png": ["R0 png public.png " + WHOLE_PNG, "G", "2", "R1 png public.png " + WHOLE_PNG + "00"],
    "rich_echo_and_broadcast": ["2", "r0 plainText public.utf8-plain-text one", "r0 plainText public.utf8-plain-text one",
                                "r1 url public.url mailto:a@example.com", "G"],
    "rich_refused": ["r0 url public.url file:///etc/passwd", "r1 png public.jpeg x", "R2 png public.png 00",
                     "r3 plainText public.url x", "r0 rtf public.rtf not rtf", "r1 url public.url javascript:x"],
    "copied_elsewhere": ["cs 616263", "G", "g", "Cu 66696c653a2f2f2f746d70", "G", "cu 68747470733a2f2f612e6578",
                         "G", "cp " + PNG, "G", "cr 7b5c72746631207d", "Cs ff fe", "G", "g"],
    "copied_invalid_utf8": ["cs c3 28 e2 82 f0 9f 98", "g", "G", "cu c0 af", "G"],
    "raw": ['j{"payload":{"requestID":"6B1A0C2E-3D4F-4A5B-8C9D-0E1F2A3B4C5D"},"type":"richClipboardSet"}',
            'j{"payload":{"requestID":"6B1A0C2E-3D4F-4A5B-8C9D-0E1F2A3B4C5D","text":"x"},"type":"clipboardSet"}',
            'j{"payload":{"requestID":"6B1A0C2E-3D4F-4A5B-8C9D-0E1F2A3B4C5D"},"type":"clipboardSet"}'],
}

DICTIONARY = ["\\x0a", "\\x0ak0 1 0 ", "\\x0ak0 0 0 ", "\\x0at0 ", "\\x0ac20 ", "\\x0ay", "\\x0al", "\\x0aR",
              "\\x0ab0 1 ", "131072", "524288", "1048576", "262144",
              "\\xcc\\x81", "\\xe2\\x80\\x8d", "\\xf0\\x9f\\x98\\x80", "\\xf0\\x9f\\x87\\xa9", "\\xc3\\xa9",
              "\\xe2\\x82\\xac", "\\xd1\\x84",
              "\\x0ar0 plainText public.utf8-plain-text ", "\\x0aR0 png public.png 89504e470d0a1a0a",
              "\\x0ar1 url public.url https://", "\\x0ar2 rtf public.rtf {\\\\rtf1", "\\x0aG", "\\x0a2",
              "\\x0acs ", "\\x0aCu ", "mailto:", "file://", "public.png", "public.rtf", "public.url",
              "public.utf8-plain-text", "plainText"]


def secure_message_scripts() -> dict:
    """Every secure kind from the protocol target's seeds, as a raw line."""
    scripts = {}
    for path in sorted((HERE.parent / "protocol" / "seeds" / "fuzz_message_decoders").glob("secure_*")):
        text = path.read_text()
        if "\n" not in text:
            scripts["raw_" + path.name[len("secure_"):]] = ["j" + text, "2", "j" + text]
    # Sequences a single message does not reach: a wake relay to an
    # allowlisted machine on the fake interface's subnet, and a stream.
    seeds = HERE.parent / "protocol" / "seeds" / "fuzz_message_decoders"
    message = lambda kind: "j" + (seeds / ("secure_" + kind)).read_text()
    on_subnet = lambda line: line.replace("100.64.0.255", "192.168.1.255")
    scripts["wake_sequence"] = [on_subnet(message("configureWakeRelayAllowlist")), on_subnet(message("wakeRelay")),
                                message("wakeRelay"), on_subnet(message("wakeRelay")).replace(":FF\"", ":FE\"")]
    scripts["stream_sequence"] = [message(kind) for kind in (
        "startStream", "setVideoTierCap", "videoFrameReceipt", "requestKeyFrame", "selectDisplay", "curtain",
        "displayCatalogRequest", "stopStream")]
    return scripts


def write(folder: str, scripts: dict):
    seeds = HERE / "seeds" / folder
    if seeds.exists():
        shutil.rmtree(seeds)
    seeds.mkdir(parents=True)
    for name, script in scripts.items():
        (seeds / name).write_bytes("\n".join(script).encode())


def main():
    write("fuzz_input_executor", INPUT_SCRIPTS)
    write("fuzz_runtime_session", {**CLIPBOARD_SCRIPTS, **secure_message_scripts()})
    lines = ["# Tokens of the runtime targets' scripts. Written by make_seeds.py."]
    lines += ['token_%d="%s"' % (i, text) for i, text in enumerate(DICTIONARY)]
    (HERE / "runtime.dict").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
