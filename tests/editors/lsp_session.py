#!/usr/bin/env python3
"""Drives `Orrinvex lsp` over pipes as an editor does: initialize, open a
document with an undefined name (a diagnostic with its exact message and its
UTF-16 range), fix it (no diagnostics), then definition, hover, completion
and document symbols, diagnostics of other failures (a missing permit, a lex
error, a broken chamber module), and shutdown and exit with status 0. Also
the protocol's rules for requests before initialize, unknown methods,
malformed JSON and an exit without shutdown (status 1)."""
import argparse
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import urllib.parse

MODULE = "fn area(r) {\n  return 3 * r * r\n}\n"
BROKEN_MODULE = "fn broken( {\n"

# Line numbers below are 0-based, as the protocol counts them.
DOC = """chamber geo
capsule Shape {
  name
}
capsule Point extends Shape {
  x, y
  len() { return math.sqrt(self.x * self.x + self.y * self.y) }
  moved(dx, dy) { return Point { x: self.x + dx, y: self.y + dy } }
}
fn scale(p, k) {
  return Point { x: p.x * k, y: p.y * k }
}
p = Point { x: 3, y: 4 }
count = 2
s = "é😀" transmit(scale(p, cuont).len())
d = p.len()
transmit(area(2), d, s)
system App {
  permit fs.write("out/")
  launch() {
    fs.write("out/a.txt", "hi")
  }
}
"""


def lines_of(text):
    return text.split("\n")


def utf16_column(line, index):
    """The UTF-16 column of the character index `index` of `line`."""
    return len(line[:index].encode("utf-16-le")) // 2


def position_of(text, line, word, nth=0, offset=0):
    """Protocol position of the nth occurrence of `word` on a 0-based line."""
    row = lines_of(text)[line]
    at = [m.start() for m in re.finditer(r"\b" + re.escape(word) + r"\b", row)][nth]
    return {"line": line, "character": utf16_column(row, at + offset)}


class Client:
    def __init__(self, binary, cwd):
        self.process = subprocess.Popen([binary, "lsp"], cwd=cwd, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.messages = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        stream = self.process.stdout
        while True:
            headers = {}
            while True:
                line = stream.readline()
                if not line:
                    self.messages.put(None)
                    return
                line = line.decode("ascii").rstrip("\r\n")
                if not line:
                    break
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            body = stream.read(int(headers["content-length"]))
            self.messages.put(json.loads(body.decode("utf-8")))

    def send_raw(self, body):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(data) + data)
        self.process.stdin.flush()

    def send(self, message):
        message = dict(message, jsonrpc="2.0")
        self.send_raw(json.dumps(message, ensure_ascii=False))

    def notify(self, method, params):
        self.send({"method": method, "params": params})

    def receive(self):
        message = self.messages.get(timeout=30)
        if message is None:
            raise AssertionError("the server closed its output")
        return message

    def request(self, method, params):
        self.next_id += 1
        self.send({"id": self.next_id, "method": method, "params": params})
        while True:
            message = self.receive()
            if message.get("id") == self.next_id:
                return message

    def diagnostics(self):
        while True:
            message = self.receive()
            if message.get("method") == "textDocument/publishDiagnostics":
                return message["params"]

    def finish(self):
        self.process.stdin.close()
        status = self.process.wait(timeout=30)
        return status, self.process.stderr.read().decode()


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def text_at(text, rng):
    """The text a protocol range covers (UTF-16 columns)."""
    rows = lines_of(text)
    def index(pos):
        row = rows[pos["line"]]
        units = 0
        for i, ch in enumerate(row):
            if units >= pos["character"]:
                return sum(len(r) + 1 for r in rows[:pos["line"]]) + i
            units += len(ch.encode("utf-16-le")) // 2
        return sum(len(r) + 1 for r in rows[:pos["line"]]) + len(row)
    return text[index(rng["start"]):index(rng["end"])]


def main_session(binary, work):
    uri = "file://" + urllib.parse.quote(os.path.join(work, "main program.orx"))
    client = Client(binary, work)

    answer = client.request("textDocument/hover", {})
    check(answer.get("error", {}).get("code") == -32002, f"request before initialize: {answer}")

    init = client.request("initialize", {"processId": os.getpid(), "rootUri": None,
                                         "capabilities": {}})
    caps = init["result"]["capabilities"]
    check(caps["textDocumentSync"]["change"] == 1 and caps["definitionProvider"]
          and caps["hoverProvider"] and caps["documentSymbolProvider"]
          and "." in caps["completionProvider"]["triggerCharacters"]
          and caps["positionEncoding"] == "utf-16", f"capabilities: {caps}")
    client.notify("initialized", {})

    # Open: the undefined name, with its range in UTF-16 columns and the hint.
    client.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": "orrinvex", "version": 1, "text": DOC}})
    published = client.diagnostics()
    check(published["uri"] == uri, f"diagnostics for {published['uri']}")
    diags = published["diagnostics"]
    check(len(diags) == 1, f"one diagnostic expected: {diags}")
    if diags:
        d = diags[0]
        check(d["message"] == "Undefined identifier: 'cuont'", f"message: {d['message']}")
        start = position_of(DOC, 14, "cuont")
        check(d["range"] == {"start": start, "end": dict(start, character=start["character"] + 5)},
              f"range of cuont: {d['range']} (expected to start at {start})")
        check(start["character"] == 28, f"UTF-16 column of cuont is 28, computed {start}")
        check(d["severity"] == 1 and d["code"] == "compile" and d["source"] == "Orrinvex",
              f"diagnostic fields: {d}")
        notes = [r["message"] for r in d.get("relatedInformation", [])]
        check("help: did you mean 'count'?" in notes, f"hint: {notes}")

    # The fix clears the diagnostics.
    fixed = DOC.replace("cuont", "count")
    client.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 2},
        "contentChanges": [{"text": fixed}]})
    published = client.diagnostics()
    check(published["diagnostics"] == [] and published.get("version") == 2,
          f"fixed document: {published}")
    client.notify("textDocument/didSave", {"textDocument": {"uri": uri}})
    check(client.diagnostics()["diagnostics"] == [], "diagnostics after save")

    doc = {"uri": uri}

    def definition(line, word, nth=0):
        answer = client.request("textDocument/definition", {
            "textDocument": doc, "position": position_of(fixed, line, word, nth)})
        return answer["result"]

    # Go to definition: function, method (the capsule of p is known), field,
    # local name, capsule, parameter, module function and chamber import.
    cases = [
        ((14, "scale"), (9, "scale")),
        ((15, "len"), (6, "len")),
        ((15, "p"), (12, "p")),
        ((12, "Point"), (4, "Point")),
        ((10, "p", 1), (9, "p")),
        ((7, "x", 0), (5, "x")),        # a field named in a constructor
        ((6, "x", 0), (5, "x")),        # self.x
        ((4, "Shape"), (1, "Shape")),
    ]
    for at, target in cases:
        got = definition(*at)
        want = position_of(fixed, target[0], target[1])
        check(got and got["uri"] == uri and got["range"]["start"] == want,
              f"definition at {at}: {got}, expected line {target}")
    got = definition(16, "area")
    check(got and got["uri"].endswith("/geo.plt") and got["range"]["start"] == {"line": 0, "character": 3},
          f"definition of a module function: {got}")
    got = definition(0, "geo")
    check(got and got["uri"] == "file://" + urllib.parse.quote(os.path.join(work, "geo.plt")),
          f"definition of a chamber import: {got}")
    check(definition(14, "transmit") is None, "definition of a built-in is null")

    def hover(line, word, nth=0):
        answer = client.request("textDocument/hover", {
            "textDocument": doc, "position": position_of(fixed, line, word, nth)})
        result = answer["result"]
        return result["contents"]["value"] if result else ""

    text = hover(14, "scale")
    check("fn scale(p, k)" in text, f"hover of a function: {text!r}")
    text = hover(15, "len")
    check("Point.len()" in text and "method of capsule `Point`" in text, f"hover of a method: {text!r}")
    text = hover(12, "Point")
    check("capsule Point extends Shape" in text and "fields: x, y" in text
          and "inherited from `Shape`: name" in text and "moved(dx, dy)" in text,
          f"hover of a capsule: {text!r}")
    text = hover(20, "write")
    check("fs.write" in text and "2 arguments" in text and "`fs.write`" in text,
          f"hover of a namespace operation: {text!r}")
    text = hover(6, "sqrt")
    check("math.sqrt" in text and "1 argument;" in text and "needs no permit" in text,
          f"hover of math.sqrt: {text!r}")

    # Completion after "p." (p's capsule is known) and after "fs.".
    typed = fixed + "p.\n"
    client.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 3}, "contentChanges": [{"text": typed}]})
    client.diagnostics()
    last = len(lines_of(typed)) - 2
    answer = client.request("textDocument/completion", {
        "textDocument": doc, "position": {"line": last, "character": 2}})
    labels = {i["label"]: i for i in answer["result"]["items"]}
    check({"x", "y", "name", "len", "moved"} <= set(labels) and "scale" not in labels,
          f"completion after p.: {sorted(labels)}")
    if "moved" in labels:
        check(labels["moved"]["kind"] == 2 and labels["x"]["kind"] == 5, f"item kinds: {labels}")
    answer = client.request("textDocument/completion", {
        "textDocument": doc, "position": position_of(fixed, 20, "write")})
    labels = {i["label"] for i in answer["result"]["items"]}
    check({"write", "airlock", "exists", "delete"} <= labels and "sqrt" not in labels,
          f"completion after fs.: {sorted(labels)}")
    answer = client.request("textDocument/completion", {
        "textDocument": doc, "position": {"line": 16, "character": 0}})
    labels = {i["label"] for i in answer["result"]["items"]}
    check({"count", "p", "scale", "Point", "area", "len", "fs", "LaunchControl", "orbit"} <= labels
          and "dx" not in labels, f"completion of names: {sorted(labels)}")
    answer = client.request("textDocument/completion", {
        "textDocument": doc, "position": position_of(fixed, 10, "p.x")})
    labels = {i["label"] for i in answer["result"]["items"]}
    check({"p", "k"} <= labels and "count" not in labels,
          f"a function sees its parameters, not the top level's names: {sorted(labels)}")

    # Document symbols, nested.
    client.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 4}, "contentChanges": [{"text": fixed}]})
    client.diagnostics()
    symbols = client.request("textDocument/documentSymbol", {"textDocument": doc})["result"]
    names = [s["name"] for s in symbols]
    check(names == ["geo", "Shape", "Point", "scale", "p", "count", "s", "d", "App"],
          f"document symbols: {names}")
    point = next((s for s in symbols if s["name"] == "Point"), None)
    if point:
        check([c["name"] for c in point["children"]] == ["x", "y", "len", "moved"]
              and point["kind"] == 5 and point["range"]["end"]["line"] == 8,
              f"capsule symbol: {point}")
    app = next((s for s in symbols if s["name"] == "App"), None)
    if app:
        check([c["name"] for c in app["children"]] == ["fs.write", "launch"],
              f"system symbol: {app}")

    # Other failures: a missing permit (with the system block as related
    # information), a lex error, a broken module.
    breach = fixed.replace('fs.write("out/a.txt"', 'fs.write("etc/a.txt"')
    client.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 5}, "contentChanges": [{"text": breach}]})
    diags = client.diagnostics()["diagnostics"]
    check(len(diags) == 1 and diags[0]["message"] ==
          "Security Breach: No permit for 'etc/a.txt' (requires fs.write)."
          and diags[0]["code"] == "permit" and text_at(breach, diags[0]["range"]) == "fs.write",
          f"permit diagnostic: {diags}")
    if diags:
        related = diags[0].get("relatedInformation", [])
        check(related and text_at(breach, related[0]["location"]["range"]) == "system",
              f"permit related information: {related}")

    lexed = fixed.replace("count = 2", "count = 2 é")
    client.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 6}, "contentChanges": [{"text": lexed}]})
    diags = client.diagnostics()["diagnostics"]
    check(len(diags) == 1 and diags[0]["message"] == 'Unrecognized token: "é"'
          and diags[0]["range"] == {"start": {"line": 13, "character": 10},
                                    "end": {"line": 13, "character": 11}},
          f"lex diagnostic: {diags}")

    # An executable script's "#!" line is no error; a waiver with a typo is,
    # marked on its permit.
    script = "#!/usr/bin/env -S Orrinvex run\nsystem S {\n  permit rasp.waive(\"cmdi_backtik\")\n}\n"
    client.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 7}, "contentChanges": [{"text": script}]})
    diags = client.diagnostics()["diagnostics"]
    check(len(diags) == 1 and diags[0]["message"] ==
          "Unknown rule or category 'cmdi_backtik' in permit rasp.waive (did you mean "
          "'cmdi_backtick'?)"
          and text_at(script, diags[0]["range"]) == 'permit rasp.waive("cmdi_backtik")',
          f"waiver diagnostic: {diags}")
    script = script.replace("cmdi_backtik", "cmdi_backtick")
    client.notify("textDocument/didChange", {
        "textDocument": {"uri": uri, "version": 8}, "contentChanges": [{"text": script}]})
    check(client.diagnostics()["diagnostics"] == [], "a script with a valid waiver")

    other = "file://" + urllib.parse.quote(os.path.join(work, "other.orx"))
    other_text = "x = 1\nchamber bad\ntransmit(x)\n"
    client.notify("textDocument/didOpen", {"textDocument": {
        "uri": other, "languageId": "orrinvex", "version": 1, "text": other_text}})
    published = client.diagnostics()
    diags = published["diagnostics"]
    check(published["uri"] == other and len(diags) == 1
          and diags[0]["message"].startswith("chamber '") and "Parse error" in diags[0]["message"]
          and text_at(other_text, diags[0]["range"]) == "chamber bad",
          f"module diagnostic: {diags}")
    if diags:
        related = diags[0].get("relatedInformation", [])
        check(related and related[0]["location"]["uri"].endswith("/bad.plt"),
              f"module failure location: {related}")
    client.notify("textDocument/didClose", {"textDocument": {"uri": other}})
    check(client.diagnostics() == {"uri": other, "diagnostics": []}, "close clears diagnostics")

    answer = client.request("textDocument/formatting", {"textDocument": doc})
    check(answer.get("error", {}).get("code") == -32601, f"unknown method: {answer}")
    client.send_raw(b"{not json")
    answer = client.receive()
    check(answer.get("error", {}).get("code") == -32700 and answer.get("id") is None,
          f"malformed JSON: {answer}")

    answer = client.request("shutdown", None)
    check("result" in answer and answer["result"] is None, f"shutdown: {answer}")
    answer = client.request("textDocument/hover", {"textDocument": doc,
                                                   "position": {"line": 0, "character": 0}})
    check(answer.get("error", {}).get("code") == -32600, f"request after shutdown: {answer}")
    client.notify("exit", None)
    status, stderr = client.finish()
    check(status == 0, f"exit after shutdown: status {status}, stderr {stderr!r}")


def exit_without_shutdown(binary, work):
    client = Client(binary, work)
    client.request("initialize", {"processId": None, "rootUri": None, "capabilities": {}})
    client.notify("exit", None)
    status, _ = client.finish()
    check(status == 1, f"exit without shutdown: status {status}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "geo.plt"), "w") as f:
            f.write(MODULE)
        with open(os.path.join(work, "bad.plt"), "w") as f:
            f.write(BROKEN_MODULE)
        main_session(binary, work)
        exit_without_shutdown(binary, work)
    print(f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
