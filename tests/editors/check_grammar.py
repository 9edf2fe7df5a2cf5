#!/usr/bin/env python3
"""Checks the editor grammar (editors/orrinvex.tmLanguage.json) against real
programs: the examples, the programs of the guide and a sample that uses every
keyword, built-in namespace and declaration form.

A small TextMate tokenizer applies the grammar line by line (match rules with
captures, begin/end regions, includes, "$self"; the earliest match wins, the
end of the current region first on a tie). A separate scanner that follows the
language's own lexical rules finds the words that must be highlighted:

  - every keyword gets a keyword, storage, constant or variable.language scope,
    except after ".", where it is a member's name (net.send, x.to);
  - every built-in namespace before "." gets the built-in namespace scope
    (except in a permit entry, where the dotted name is a capability);
  - nothing inside a string or a comment (or a first "#!" line) gets any
    other scope (backslash sequences are not escapes in this language);
  - every region the grammar opens (capsule and system bodies, blocks) is
    closed at the end of a program that compiles.

The sample also checks method declarations in capsules and in system blocks,
parameters of functions and closures, the names patterns, loops and divert
bind, and capsule constructors `Name { ... }`. The extension's manifest must
let `vsce package` run without questions (repository, licence file) and
start the language server.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys

KEYWORDS = [
    "dock", "system", "launch", "orbit", "transmit", "permit", "jettison", "return", "if",
    "else", "ref", "Vacuum", "true", "false", "clip", "capsule", "extends", "self", "super",
    "fn", "explore", "divert", "match", "spawn", "send", "receive", "to", "chamber", "as",
    "for", "in", "and", "or", "not",
]
NAMESPACES = ["LaunchControl", "fs", "net", "time", "proc", "math", "gfx", "audio", "json", "re"]
KEYWORD_SCOPES = ("keyword.", "storage.", "constant.language.", "variable.language.")
NAMESPACE_SCOPE = "support.class.builtin.orrinvex"

SAMPLE = '''// every keyword, namespace and declaration form
chamber util as u
dock tools.helper
capsule Shape {
  name
  area() { return 0 }
}
capsule Circle extends Shape {
  r,
  area() {
    if self.r > 0 and not false { return super.area() + 3.14 * self.r * self.r }
    return Vacuum
  }
  grow(by, twice) { self.r = self.r + by }
}
fn worker(n) {
  orbit n > 0 { n = n - 1 clip }
  for x in [1, 2] { if x { transmit(x) } else { clip } }
  explore { jettison "boom\\t\\n" } divert (err) { transmit(err) }
  match n { 0 => transmit("zero") Circle { r } => transmit(r) _ => transmit(true or false) }
  return ref n
}
system App {
  permit os.read("data/")
  helper(a) { transmit(a) }
  launch() {
    c = Circle { r: 2 }
    spawn worker(3)
    send 1 to 2
    m = receive
    f = fn(y) { return y }
    transmit(LaunchControl.Cwd(), fs.exists("x"), net.listen(0), time.now(), proc.cores())
    transmit(math.sqrt(4), gfx.width(), audio.tone(1, 2, 3, "a.wav"), json.parse("1"), re.split("a", "b"))
    net.send(c, "x") c.to = c.send(m.receive)
    match m { count => transmit(count) _ => transmit(0) Circle => transmit(1) }
    total = fn(first, second) { return first + second }
  }
}
'''
# (line, word, scope) that the sample must show.
SAMPLE_EXPECTED = [
    (6, "area", "entity.name.function.method.orrinvex"),
    (10, "area", "entity.name.function.method.orrinvex"),
    (14, "grow", "entity.name.function.method.orrinvex"),
    (14, "by", "variable.parameter.orrinvex"),
    (25, "helper", "entity.name.function.method.orrinvex"),
    (27, "Circle", "entity.name.type.class.constructor.orrinvex"),
    (20, "Circle", "entity.name.type.class.constructor.orrinvex"),
    (4, "Shape", "entity.name.type.class.orrinvex"),
    (8, "Shape", "entity.other.inherited-class.orrinvex"),
    (16, "worker", "entity.name.function.orrinvex"),
    (16, "n", "variable.parameter.orrinvex"),
    (18, "x", "variable.other.binding.orrinvex"),
    (19, "err", "variable.other.binding.orrinvex"),
    (34, "send", "entity.name.function.member.orrinvex"),
    (34, "to", "variable.other.member.orrinvex"),
    (34, "receive", "variable.other.member.orrinvex"),
    (35, "count", "variable.other.binding.orrinvex"),
    (35, "_", "variable.language.wildcard.orrinvex"),
    (35, "Circle", "entity.name.type.class.pattern.orrinvex"),
    (36, "first", "variable.parameter.orrinvex"),
    (36, "second", "variable.parameter.orrinvex"),
]


class Grammar:
    def __init__(self, data):
        self.data = data
        self.cache = {}

    def rules(self, patterns):
        """Flattens includes and pattern groups into match and begin rules."""
        key = id(patterns)  # lists of the loaded grammar live as long as it does
        if key in self.cache:
            return self.cache[key]
        out = []
        self.cache[key] = out  # a rule that includes itself adds nothing new
        for rule in patterns:
            if "include" in rule:
                ref = rule["include"]
                if ref == "$self":
                    out.extend(self.rules(self.data["patterns"]))
                else:
                    entry = self.data["repository"][ref.lstrip("#")]
                    if "match" in entry or "begin" in entry:
                        out.append(entry)
                    else:
                        out.extend(self.rules(entry["patterns"]))
            elif "match" in rule or "begin" in rule:
                out.append(rule)
            else:
                out.extend(self.rules(rule["patterns"]))
        return out


def regex(pattern):
    return re.compile(pattern)


def tokenize(grammar, text):
    """Scopes of every character (a list of scope lists) and the regions left open."""
    stack = []  # open begin/end rules
    scopes = []
    root = grammar.data["patterns"]
    for line in text.split("\n"):
        line_scopes = [[] for _ in range(len(line) + 1)]
        pos = 0
        while pos <= len(line):
            base = [r["name"] for r in stack if "name" in r]
            patterns = stack[-1].get("patterns", []) if stack else root
            candidates = []
            if stack:
                candidates.append(("end", stack[-1], regex(stack[-1]["end"])))
            for rule in grammar.rules(patterns):
                candidates.append(("begin" if "begin" in rule else "match", rule,
                                   regex(rule["begin"] if "begin" in rule else rule["match"])))
            best = None
            for kind, rule, rx in candidates:
                m = rx.search(line + "\n", pos)
                if m and m.start() <= len(line) and (best is None or m.start() < best[2].start()):
                    best = (kind, rule, m)
            if best is None:
                for i in range(pos, len(line)):
                    line_scopes[i] = list(base)
                break
            kind, rule, m = best
            for i in range(pos, min(m.start(), len(line))):
                line_scopes[i] = list(base)
            end = min(m.end(), len(line))
            if kind == "match":
                outer = base + ([rule["name"]] if "name" in rule else [])
                captures = rule.get("captures", {})
            elif kind == "begin":
                stack.append(rule)
                outer = base + ([rule["name"]] if "name" in rule else [])
                captures = rule.get("beginCaptures", {})
            else:
                outer = base
                stack.pop()
                captures = rule.get("endCaptures", {})
            for i in range(m.start(), end):
                line_scopes[i] = list(outer)
            for group, capture in captures.items():
                g = int(group)
                if m.start(g) >= 0:
                    for i in range(m.start(g), min(m.end(g), len(line))):
                        line_scopes[i] = outer + [capture["name"]]
            if m.end() == pos and kind == "match":
                if pos < len(line):
                    line_scopes[pos] = list(base)
                pos += 1
            else:
                pos = max(m.end(), pos if kind != "match" else pos + 1)
                if m.end() > len(line):
                    break
        scopes.append(line_scopes)
    return scopes, stack


def words(text):
    """(line, column, word, followed_by_dot, after_dot) of every word outside
    strings and comments, and the (line, column) of every character inside
    them."""
    found = []
    quiet = []
    line = col = 0
    i = 0
    if text.startswith("#!"):  # an executable script's interpreter line
        while i < len(text) and text[i] != "\n":
            quiet.append((line, col))
            i, col = i + 1, col + 1
    while i < len(text):
        c = text[i]
        if c == "\n":
            line, col, i = line + 1, 0, i + 1
            continue
        if text.startswith("//", i):
            while i < len(text) and text[i] != "\n":
                quiet.append((line, col))
                i, col = i + 1, col + 1
            continue
        if c == '"':
            quiet.append((line, col))
            i, col = i + 1, col + 1
            while i < len(text) and text[i] != '"':
                step = 2 if text[i] == "\\" and i + 1 < len(text) and text[i + 1] != "\n" else 1
                for _ in range(step):
                    if text[i] == "\n":
                        line, col = line + 1, 0
                    else:
                        quiet.append((line, col))
                        col += 1
                    i += 1
            if i < len(text):
                quiet.append((line, col))
                i, col = i + 1, col + 1
            continue
        m = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|[0-9]+(?:\.[0-9]+)?").match(text, i)
        if m:
            after = text[m.end():].lstrip(" \t")
            before = text[:m.start()].rstrip(" \t")
            found.append((line, col, m.group(0), after.startswith("."), before.endswith(".")))
            col += len(m.group(0))
            i = m.end()
            continue
        i, col = i + 1, col + 1
    return found, quiet


def check_program(grammar, name, text, expect_closed=True):
    failures = []
    scopes, open_regions = tokenize(grammar, text)

    def at(line, col):
        return scopes[line][col] if line < len(scopes) and col < len(scopes[line]) else []

    found, quiet = words(text)
    for index, (line, col, word, dotted, member) in enumerate(found):
        # In "permit fs.read(...)" the dotted name is a capability.
        after_permit = index > 0 and found[index - 1][2] == "permit"
        scope = at(line, col)
        keyword_scoped = any(s.startswith(KEYWORD_SCOPES) for s in scope)
        if word in KEYWORDS and member and keyword_scoped:
            failures.append(f"{name}:{line + 1}:{col + 1}: member '{word}' is scoped as a keyword: {scope}")
        elif word in KEYWORDS and not member and not keyword_scoped:
            failures.append(f"{name}:{line + 1}:{col + 1}: keyword '{word}' has scopes {scope}")
        if word in NAMESPACES and dotted and not after_permit and NAMESPACE_SCOPE not in scope:
            failures.append(f"{name}:{line + 1}:{col + 1}: namespace '{word}' has scopes {scope}")
    for line, col in quiet:
        extra = [s for s in at(line, col)
                 if not s.startswith(("string.", "comment."))
                 and not s.startswith(("meta.", "punctuation.section.block"))]
        # Scopes of regions around the string (a capsule body, say) are fine;
        # only the string's own scopes may start inside it.
        own = [s for s in extra if s not in region_names(grammar)]
        if own:
            failures.append(f"{name}:{line + 1}:{col + 1}: inside a string or comment: {own}")
    if expect_closed and open_regions:
        failures.append(f"{name}: regions left open at the end: "
                        f"{[r.get('begin') for r in open_regions]}")
    return failures, scopes


def region_names(grammar):
    names = set()
    for rule in grammar.data["repository"].values():
        if "begin" in rule and "name" in rule:
            names.add(rule["name"])
    return names


def guide_programs(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    programs = []
    i = 0
    while i < len(lines):
        m = re.match(r"^(`{3,})orx\b", lines[i])
        if m:
            start = i + 1
            i += 1
            while i < len(lines) and lines[i] != m.group(1):
                i += 1
            programs.append((f"{path}:{start}", "\n".join(lines[start:i]) + "\n"))
        i += 1
    return programs


def check_packaging(root, manifest):
    """What `vsce package` needs to run without asking anything, and what the
    extension needs to start the language server."""
    problems = []
    editors = os.path.join(root, "editors")
    for field in ("name", "publisher", "version", "description", "license", "main"):
        if not manifest.get(field):
            problems.append(f"package.json: '{field}' is missing")
    repository = manifest.get("repository")
    url = repository.get("url") if isinstance(repository, dict) else repository
    if not url:
        problems.append("package.json: 'repository' is missing (vsce asks about it)")
    if not any(os.path.exists(os.path.join(editors, n)) for n in ("LICENSE", "LICENSE.md", "LICENSE.txt")):
        problems.append("editors/: no licence file (vsce asks about it)")
    readme = os.path.join(editors, "README.md")
    if not os.path.exists(readme) or "This is the README for your extension" in open(readme).read():
        problems.append("editors/README.md is missing or the template vsce refuses")
    main = manifest.get("main", "")
    if main and not os.path.exists(os.path.join(editors, main)):
        problems.append(f"package.json: main '{main}' does not exist")
    if "onLanguage:orrinvex" not in manifest.get("activationEvents", []):
        problems.append("package.json: the extension must start on the language")
    if "vscode-languageclient" not in manifest.get("dependencies", {}):
        problems.append("package.json: the language client is not a dependency")
    settings = manifest.get("contributes", {}).get("configuration", {}).get("properties", {})
    server = settings.get("orrinvex.server.path")
    # A workspace's own settings must not choose the program the editor runs.
    if not server or server.get("scope") != "machine":
        problems.append("package.json: orrinvex.server.path must be a machine-scoped setting")
    trust = manifest.get("capabilities", {}).get("untrustedWorkspaces", {})
    if trust.get("supported") is not True and "orrinvex.server.path" not in trust.get(
            "restrictedConfigurations", []):
        problems.append("package.json: untrusted workspaces must not set the server path")
    if main and os.path.exists(os.path.join(editors, main)):
        if shutil.which("node"):
            checked = subprocess.run(["node", "--check", os.path.join(editors, main)],
                                     capture_output=True, text=True)
            if checked.returncode != 0:
                problems.append(f"{main}: {checked.stderr.strip()}")
        source = open(os.path.join(editors, main), encoding="utf-8").read()
        if "'lsp'" not in source and '"lsp"' not in source:
            problems.append(f"{main}: does not start 'Orrinvex lsp'")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the source tree")
    opts = parser.parse_args()
    root = opts.root

    with open(os.path.join(root, "editors", "orrinvex.tmLanguage.json"), encoding="utf-8") as f:
        grammar = Grammar(json.load(f))
    failures = []

    # The extension manifest names the grammar, the language and its configuration.
    with open(os.path.join(root, "editors", "package.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    languages = manifest["contributes"]["languages"]
    grammars = manifest["contributes"]["grammars"]
    if [l["id"] for l in languages] != ["orrinvex"] or sorted(languages[0]["extensions"]) != [".orx", ".plt"]:
        failures.append("package.json: the language must be 'orrinvex' with .orx and .plt")
    if grammars[0]["scopeName"] != grammar.data["scopeName"] or not os.path.exists(
            os.path.join(root, "editors", grammars[0]["path"])):
        failures.append("package.json: the grammar entry does not name the grammar file")
    failures += check_packaging(root, manifest)
    with open(os.path.join(root, "editors", languages[0]["configuration"]), encoding="utf-8") as f:
        config = json.load(f)
    if config["comments"]["lineComment"] != "//":
        failures.append("language-configuration.json: line comments are //")
    if not any(p.get("open") == '"' for p in config["autoClosingPairs"]):
        failures.append("language-configuration.json: quotes must close automatically")
    if sorted(map(tuple, config["brackets"])) != [("(", ")"), ("[", "]"), ("{", "}")]:
        failures.append("language-configuration.json: brackets are (), [] and {}")

    programs = [(p, open(p, encoding="utf-8").read())
                for p in sorted(glob.glob(os.path.join(root, "examples", "*.orx")))]
    programs += guide_programs(os.path.join(root, "docs", "guide.md"))
    if len(programs) < 10:
        failures.append(f"only {len(programs)} programs found")
    for name, text in programs:
        # A guide program may be faulty on purpose; its braces may not balance.
        balanced = text.count("{") == text.count("}")
        failures += check_program(grammar, name, text, expect_closed=balanced)[0]

    sample_failures, scopes = check_program(grammar, "sample", SAMPLE)
    failures += sample_failures
    found, _ = words(SAMPLE)
    seen = {w for _, _, w, _, _ in found}
    for word in KEYWORDS + NAMESPACES:
        if word not in seen:
            failures.append(f"sample: does not use '{word}'")
    sample_lines = SAMPLE.split("\n")
    for line, word, scope in SAMPLE_EXPECTED:
        col = re.search(r"\b" + word + r"\b", sample_lines[line - 1])
        if not col or scope not in scopes[line - 1][col.start()]:
            got = scopes[line - 1][col.start()] if col else "not found"
            failures.append(f"sample:{line}: '{word}' should have {scope}, has {got}")

    for failure in failures:
        print(failure)
    print(f"{len(programs) + 1} programs checked, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
