#!/usr/bin/env python3
"""The configuration reader against PHP itself.

Generates seeded, reproducible conf.inc.php files within what the reader
understands, has PHP evaluate each one (harness.php) and the daemon's reader
read it (the probe), and requires, for every key a file mentions, that the
reader yields exactly what PHP holds. The generator also predicts the value;
a prediction PHP disagrees with means the generator left its scope, which is
reported apart from a reader fault.

What the generator covers: single-quoted literal assignments to
$config['key'] and $config['data_paths']['key'] with any spacing around "=",
blanks or tabs in front, a statement or an "if (true)" in front on the same line, trailing
comments and statements after the ";"; line comments ("//", "#") and block
comments (one line, or several lines, docblock style included) holding
assignments; repeated definitions (the last active one wins); empty values;
keys and values with spaces, brackets, "$", "%", "//", "#", backslashes,
zero bytes and bytes above 0x7f; blank and blank-looking lines; near-miss
names ($configs, $myconfig, $config2); "$config = array();" and
"$config['data_paths'] = array();" at the top; LF, CRLF and mixed line ends;
a last line with or without a newline; an optional closing "?>".

What it leaves out, and why (each is PHP that the reader, by design, does not
follow, so the two would disagree without either being at fault):
- escapes in values ("\\\\", "\\'", a value ending in "\\"): PHP unescapes
  them, the reader takes bytes as they stand and ends a value at any quote;
- double-quoted, numeric, constant or computed values and keys, heredoc,
  array(...) values: the reader only reads single-quoted literals;
- $config['k']['sub'] for any k but data_paths, and deeper nesting: the
  reader takes the sub-index as the value;
- one key defined both at the top level and under data_paths in one file:
  PHP keeps the two apart, the reader merges them, so there is no single PHP
  value to compare with;
- an empty value ('') as the last definition of a key that had a non-empty
  one: PHP holds '', the reader drops empty values and keeps the earlier one;
- a second $config assignment on the same line: the reader reads the first;
- a block comment opened after code on a line ("$a = 1; /* ..."), and code
  after a block comment on the line that opens or closes it ("/* x */
  $config[...]", "*/ $config[...]"): the reader decides per whole line;
- a lone CR (not part of CRLF) and "?>" inside a line comment: both end a PHP
  comment, the reader only knows whole lines;
- text after "?>" (output to PHP, read by the reader), "#[" (an attribute in
  PHP 8), and code under conditions that may be false, includes, functions or
  loops: the reader evaluates nothing;
- "$config = array();" or "$config['data_paths'] = array();" after a
  definition: PHP forgets what came before, the reader does not;
- form feeds and vertical tabs in front of a comment sign: blanks to the
  reader, not white space to PHP.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys

REAL_KEYS = [b"cti_port", b"log_path", b"profiles", b"tmp"]
WORD = b"abcdefghijklmnopqrstuvwxyz_0123456789"
ODD = b" -.:/[]${}%#*=;,()<>!@^~|`\"\t\x00\x80\xa0\xc3\xa9\xff\\"


class Generator:
    def __init__(self, rng):
        self.rng = rng

    def choice(self, items):
        return items[self.rng.randrange(len(items))]

    def chance(self, p):
        return self.rng.random() < p

    def text(self, alphabet, low, high):
        return bytes(self.choice(alphabet) for _ in range(self.rng.randint(low, high)))

    def key(self):
        if self.chance(0.3):
            return self.choice(REAL_KEYS)
        alphabet = WORD + ODD if self.chance(0.3) else WORD
        while True:
            k = self.text(alphabet, 1, 12)
            if k != b"data_paths" and literal_ok(k):
                return k

    def value(self):
        if self.chance(0.1):
            return b""
        alphabet = WORD + ODD + b"/" if self.chance(0.5) else WORD + b"/._-"
        while True:
            v = self.text(alphabet, 1, 24)
            if literal_ok(v):
                return v

    def blank(self):
        return self.choice([b"", b" ", b"\t", b"   ", b" \t "])

    def assignment(self, key, under_paths, value):
        """One assignment statement, without indentation or comment sign."""
        target = b"$config['data_paths']['" + key + b"']" if under_paths else b"$config['" + key + b"']"
        return target + self.blank() + b"=" + self.blank() + b"'" + value + b"'" + self.blank() + b";"

    def trailer(self):
        return self.choice([b"", b"", b" // was '" + self.text(WORD, 1, 6) + b"'", b"\t# note",
                            b" /* closed */", b" $n = 2;", b" // $config['x'] = 'y';"])

    def prefix(self):
        return self.choice([b"", b"", b"", b"$n = 1; ", b"if (true) "])


def literal_ok(b):
    """Bytes that mean the same inside a PHP single-quoted literal and to the
    reader, on a line of their own."""
    if b"'" in b or b"\n" in b or b"\r" in b or b"?>" in b or b"*/" in b:
        return False
    # A backslash is itself unless it escapes a backslash or the quote.
    return b"\\\\" not in b and not b.endswith(b"\\")


class ConfigFile:
    """One generated file: its lines and what the generator predicts."""

    def __init__(self, gen):
        self.gen = gen
        self.lines = []
        self.active = {}  # key -> values of its active definitions, in order
        self.mentioned = set()
        self.features = set()
        pool = [gen.key() for _ in range(gen.rng.randint(2, 7))]
        self.pool = list(dict.fromkeys(pool))
        # Each key lives at the top level or under data_paths in one file.
        self.under_paths = {k: gen.chance(0.4) for k in self.pool}

    def add(self, line, feature):
        self.lines.append(line)
        self.features.add(feature)

    def define(self, indent):
        gen = self.gen
        key = gen.choice(self.pool)
        value = gen.value()
        values = self.active.setdefault(key, [])
        if value == b"" and any(values):
            value = b"not empty"  # see the module notes
        if values:
            self.features.add("duplicate")
        if value == b"":
            self.features.add("empty value")
        values.append(value)
        self.mentioned.add(key)
        line = indent + gen.prefix() + gen.assignment(key, self.under_paths[key], value) + gen.trailer()
        self.add(line, "data_paths" if self.under_paths[key] else "top level")

    def disabled_assignment(self):
        gen = self.gen
        key = gen.choice(self.pool + [gen.key()])
        self.mentioned.add(key)
        return gen.assignment(key, gen.chance(0.4), gen.value() or b"v")

    def line_comment(self, indent):
        sign = self.gen.choice([b"//", b"// ", b"#", b"# ", b"//\t"])
        self.add(indent + sign + self.disabled_assignment(), "line comment")

    def block_comment(self, indent):
        gen = self.gen
        if gen.chance(0.3):
            self.add(indent + b"/* " + self.disabled_assignment() + b" */", "one-line block")
            return
        opener = gen.choice([b"/*", b"/**", b"/* old settings", b"/* " + self.disabled_assignment()])
        self.add(indent + opener, "block comment")
        for _ in range(gen.rng.randint(0, 4)):
            inner = gen.choice([b"", b" * ", b"\t", b"# ", b"// ", b"/* "])
            body = gen.choice([self.disabled_assignment(), b"plain words, it's fine", b""])
            self.lines.append(indent + inner + body)
        closer = gen.choice([b"*/", b" */", b"**/", b" * end */", b" * " + self.disabled_assignment() + b" */",
                             self.disabled_assignment() + b"*/"])
        self.lines.append(indent + closer + gen.blank())

    def irrelevant(self, indent):
        gen = self.gen
        key = gen.choice(self.pool)
        self.mentioned.add(key)
        self.add(indent + gen.choice([
            b"$configs['" + key + b"'] = 'near miss';",
            b"$myconfig['" + key + b"'] = 'near miss';",
            b"$config2['" + key + b"'] = 'near miss';",
            b"$lang['title'] = 'CRM';",
            b"$db = array('host' => 'localhost', 'port' => 3306);",
            b"$limit = 10 * 60;",
            b"date_default_timezone_set('UTC');",
            b"",
            gen.blank(),
        ]), "irrelevant PHP")

    def build(self):
        gen = self.gen
        self.lines.append(b"<?php")
        if gen.chance(0.3):
            self.lines.append(b"$config = array();")
        if any(self.under_paths.values()) and gen.chance(0.5):
            self.add(b"$config['data_paths'] = array();", "data_paths = array()")
        for _ in range(gen.rng.randint(3, 30)):
            indent = gen.choice([b"", b"", b" ", b"\t", b"    "])
            pick = gen.rng.random()
            if pick < 0.45:
                self.define(indent)
            elif pick < 0.6:
                self.line_comment(indent)
            elif pick < 0.75:
                self.block_comment(indent)
            else:
                self.irrelevant(indent)
        if gen.chance(0.2):
            self.lines.append(b"?>")

    def render(self):
        gen = self.gen
        style = gen.choice(["lf", "lf", "crlf", "mixed"])
        self.features.add(style)
        out = b""
        for i, line in enumerate(self.lines):
            last = i == len(self.lines) - 1
            if last and gen.chance(0.3):
                self.features.add("no final newline")
                out += line
                break
            crlf = style == "crlf" or (style == "mixed" and gen.chance(0.5))
            out += line + (b"\r\n" if crlf else b"\n")
        return out

    def predicted(self, key):
        values = self.active.get(key)
        return values[-1] if values else b""


def evaluate_with_php(php, jobs_path):
    run = subprocess.run([php, "-n", "-d", "error_reporting=-1", "-d", "display_errors=stderr",
                          os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness.php"), jobs_path],
                         capture_output=True, timeout=120)
    if run.returncode != 0:
        sys.exit("php failed (%d): %s" % (run.returncode, run.stderr.decode(errors="replace")))
    held, errors = {}, {}
    for line in run.stdout.decode().splitlines():
        name, key, value = (line.split("\t", 2) + [""])[:3]
        if key == "ERROR":
            errors[name] = value
        else:
            held[(name, bytes.fromhex(key))] = bytes.fromhex(value)
    return held, errors


def read_with_probe(probe, cases):
    request = "".join("%s\t%s\n" % (c["file"], " ".join(k.hex() for k in c["keys"])) for c in cases)
    run = subprocess.run([probe], input=request.encode(), capture_output=True, timeout=120)
    if run.returncode != 0:
        sys.exit("probe failed (%d): %s" % (run.returncode, run.stderr.decode(errors="replace")))
    values = iter(run.stdout.decode().split("\n"))
    return {(c["name"], k): bytes.fromhex(next(values)) for c in cases for k in c["keys"]}


def lines_mentioning(path, key):
    with open(path, "rb") as f:
        return [l for l in f.read().split(b"\n") if key in l]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seed", type=int, default=20240605)
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--php", default="php")
    args = parser.parse_args()

    php = shutil.which(args.php)
    if php is None:
        print("php (php-cli) is not installed; this test needs it")
        # In CI a missing PHP is a failure, never a skip.
        sys.exit(1 if os.environ.get("CI") == "true" else 77)

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    rng = random.Random(args.seed)
    cases, features = [], {}
    for n in range(args.count):
        conf = ConfigFile(Generator(rng))
        conf.build()
        name = "case%04d" % n
        path = os.path.join(args.work, name + ".conf.inc.php")
        with open(path, "wb") as f:
            f.write(conf.render())
        for feature in conf.features:
            features[feature] = features.get(feature, 0) + 1
        # data_paths is asked too: it is never a setting of its own.
        keys = sorted(conf.mentioned | set(REAL_KEYS) | {b"data_paths"})
        cases.append({"name": name, "file": path, "keys": keys, "conf": conf})

    jobs_path = os.path.join(args.work, "jobs.json")
    with open(jobs_path, "w") as f:
        json.dump([{"name": c["name"], "file": c["file"], "keys": [k.hex() for k in c["keys"]]} for c in cases], f)
    held, errors = evaluate_with_php(php, jobs_path)
    read = read_with_probe(args.probe, cases)

    faults, scope = [], []
    for c in cases:
        if c["name"] in errors:
            scope.append("%s: PHP refused the file: %s" % (c["file"], errors[c["name"]]))
            continue
        for key in c["keys"]:
            want, got = held[(c["name"], key)], read[(c["name"], key)]
            if c["conf"].predicted(key) != want:
                scope.append("%s: key %r: generator predicted %r, PHP holds %r"
                             % (c["file"], key, c["conf"].predicted(key), want))
            if got != want:
                faults.append("%s: key %r: reader yields %r, PHP holds %r\n    lines: %r"
                              % (c["file"], key, got, want, lines_mentioning(c["file"], key)))

    compared = sum(len(c["keys"]) for c in cases)
    print("seed %d: %d files, %d lookups compared" % (args.seed, len(cases), compared))
    print("files with: " + ", ".join("%s %d" % kv for kv in sorted(features.items())))
    for problem in scope[:10]:
        print("GENERATOR OUT OF SCOPE: " + problem)
    for fault in faults[:20]:
        print("READER DIFFERS FROM PHP: " + fault)
    if faults or scope:
        print("%d reader differences, %d generator problems; files kept in %s" % (len(faults), len(scope), args.work))
        sys.exit(1)
    shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
