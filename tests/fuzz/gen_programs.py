#!/usr/bin/env python3
"""Random Orrinvex programs for hunting crashes, hangs and sanitizer reports.

How to use (a tool, not a test: it is not part of the build or of CI):

  # 500 generated programs from seed 1, run against a sanitizer build:
  tests/fuzz/gen_programs.py run --binary build-asan/Orrinvex --count 500 --seed 1
  # 500 mutants of the test programs under tests/programs/:
  tests/fuzz/gen_programs.py run --binary build-asan/Orrinvex --mode mutate --count 500
  # print one program:
  tests/fuzz/gen_programs.py gen --seed 7
  # 2000 programs run by two builds (an interpreter change against the last
  # release, say), faulting wherever they print or end differently:
  tests/fuzz/gen_programs.py run --binary build/Orrinvex --reference ../old/build/Orrinvex --count 2000

Each program runs with a time limit (--timeout, 5 s) in a scratch directory with
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 and
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1. A run is a fault when it ends by
a signal, prints a sanitizer report, runs past the limit (twice, the second time
four times as long), or exits with a status
other than 0, 1, 64 or 66. Faulting programs are kept in --out (fuzz-out/) with
their output, named by mode and seed, so `gen --seed N` reproduces them.

Generated programs are mostly well formed. They mix numbers, strings (ASCII and
not), lists, dicts, named functions, closures, recursion, capsules with
inheritance and super calls, orbit/for loops, explore/divert with errors raised
inside calls, odd indexes, string methods, string building in loops, range and
sort, with a bias toward the interpreter's fast paths (counted loops, xs[i],
len(xs) in loop heads, x % k, calls of locals) and now and then an operand of the
wrong type.
"""
import argparse
import glob
import os
import random
import re
import subprocess
import sys
import tempfile

ODD_NUMS = ["0", "1", "2", "3", "-1", "0.5", "-0.5", "pow(10, 400)", "(0 - pow(10, 400))", "(pow(10, 400) - pow(10, 400))",
            "9007199254740993", "18446744073709551616", "4294967296", "2147483648",
            "100000000000000000000000", "(0 - 0)", "0.0000001", "255", "65536", "10000000000000000"]
STRS = ['""', '"a"', '"abc"', '"héllo"', '"日本語"', '"😀x"', '"a,b,,c"', '" 42 "', '"-1.5e3"',
        '"nan"', '"inf"', '"\\n\\t"', '"ß"', '"İ"', '"x\\"y"', '"\\\\"', '"  "', '"ǅ"',
        '"ﬃ"', '"e\u0301"', '"\u200b"', '"Straße"', '"0"', '"1"']
METHODS_STR = [("length", 0), ("trim", 0), ("upper", 0), ("lower", 0), ("split", 1),
               ("repeat", 1), ("starts_with", 1), ("ends_with", 1), ("contains", 1),
               ("index_of", 1), ("replace", 2), ("char_at", 1), ("to_number", 0)]
METHODS_LIST = [("push", 1), ("pop", 0), ("sort", 0), ("reverse", 0), ("join", 1),
                ("slice", 1), ("slice", 2), ("contains", 1), ("index_of", 1), ("map", 1),
                ("filter", 1), ("reduce", 2)]
METHODS_DICT = [("has", 1), ("get", 1), ("remove", 1), ("keys", 0), ("values", 0)]
MATH1 = ["abs", "sign", "floor", "ceil", "round", "trunc", "sqrt", "exp", "ln", "log10",
         "sin", "cos", "tan"]
MATH2 = ["pow", "atan2", "min", "max"]


WRONG = 0.03   # chance that an operand is taken from a variable of any type


class Gen:
    """Builds one program. Variables carry a rough type (n number, s string,
    l list, d dict, o capsule, f closure of one argument returning a number,
    a unknown) so that most operations get operands they accept and the
    program runs far; WRONG and the odd statements put the rest in."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.out = []
        self.depth = 0
        self.fns = []          # (name, param types, return type)
        self.capsules = []     # (name, own fields, methods [(name, arity)], parent)
        self.counter = 0
        self.loop_depth = 0

    # -- helpers -------------------------------------------------------
    def chance(self, p):
        return self.r.random() < p

    def pick(self, xs):
        return self.r.choice(xs)

    def fresh(self, prefix="v"):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def emit(self, line):
        self.out.append("  " * self.depth + line)

    def var(self, scope, t):
        if scope and self.chance(WRONG):
            return self.pick(scope)[0]
        c = [v[0] for v in scope if v[1] == t]
        return self.pick(c) if c else None

    def small(self):
        return str(self.r.randint(0, 12))

    # -- expressions by type -------------------------------------------
    def expr(self, t, scope, d=0):
        return {"n": self.num, "s": self.strg, "l": self.lst, "d": self.dct,
                "o": self.obj, "a": self.any, "f": self.fnval}[t](scope, d)

    def num(self, scope, d=0):
        r = self.r.random()
        v = self.var(scope, "n")
        if d > 3 or r < 0.25:
            return self.pick(ODD_NUMS) if self.chance(0.15) else self.small()
        if r < 0.45 and v:
            return v
        if r < 0.6:
            op = self.pick(["+", "-", "*", "+", "-"])
            return f"({self.num(scope, d + 1)} {op} {self.num(scope, d + 1)})"
        if r < 0.67:
            op = self.pick(["/", "%"])
            k = self.pick(["0", "(0 - 0)"]) if self.chance(0.03) else self.pick(
                ["2", "3", "7", "0.5", "-3", self.pick(ODD_NUMS)])
            return f"({self.num(scope, d + 1)} {op} {k})"
        if r < 0.75:
            return f"len({self.expr(self.pick('sld'), scope, d + 1)})"
        if r < 0.8:
            f = self.pick(MATH1)
            return f"{self.pick(['', 'math.'])}{f}(abs({self.num(scope, d + 1)}))"
        if r < 0.84:
            f = self.pick(MATH2)
            return f"{f}({self.num(scope, d + 1)}, {self.num(scope, d + 1)})"
        if r < 0.9:
            c = self.call_fn(scope, d + 1, "n")
            if c:
                return c
        if r < 0.93:
            return f"{self.strg(scope, d + 1)}.index_of({self.strg(scope, d + 2)})"
        if r < 0.96:
            return f"{self.lst(scope, d + 1)}.index_of({self.any(scope, d + 2)})"
        fv = self.var(scope, "f")
        if fv:
            return f"{fv}({self.num(scope, d + 1)})"
        return f"-{self.num(scope, d + 1)}"

    def strg(self, scope, d=0):
        r = self.r.random()
        v = self.var(scope, "s")
        if d > 3 or r < 0.3:
            return self.pick(STRS)
        if r < 0.45 and v:
            return v
        if r < 0.58:
            return f"({self.strg(scope, d + 1)} + {self.strg(scope, d + 1)})"
        if r < 0.66:
            return f"str({self.any(scope, d + 1)})"
        if r < 0.76:
            return f"{self.strg(scope, d + 1)}.{self.pick(['trim', 'upper', 'lower'])}()"
        if r < 0.82:
            return f"{self.strg(scope, d + 1)}.replace({self.strg(scope, d + 2)}, {self.strg(scope, d + 2)})"
        if r < 0.87:
            return f"{self.strg(scope, d + 1)}.repeat({self.r.randint(0, 4)})"
        if r < 0.92:
            return f"({self.strg(scope, d + 1)} + \"x\").char_at(0)"
        c = self.call_fn(scope, d + 1, "s")
        if c:
            return c
        return f"{self.lst(scope, d + 1)}.join({self.strg(scope, d + 1)})"

    def lst(self, scope, d=0):
        r = self.r.random()
        v = self.var(scope, "l")
        if d > 3 or r < 0.3:
            n = self.r.randint(0, 5)
            t = self.pick("nnsa")
            return "[" + ", ".join(self.expr(t, scope, d + 2) for _ in range(n)) + "]"
        if r < 0.45 and v:
            return v
        if r < 0.55:
            args = [str(self.r.randint(-3, 30)) for _ in range(self.r.randint(1, 3))]
            if len(args) == 3 and args[2] == "0":
                args[2] = "1"
            return f"range({', '.join(args)})"
        if r < 0.62:
            return f"{self.strg(scope, d + 1)}.split({self.strg(scope, d + 1)})"
        if r < 0.68:
            return f"{self.lst(scope, d + 1)}.slice({self.num(scope, d + 1)})"
        if r < 0.74:
            return f"{self.lst(scope, d + 1)}.map(fn(x) {{ return {self.pick(['str(x)', '[x]', 'x == 1', 'x'])} }})"
        if r < 0.8:
            cond = self.pick(['x != 1', 'true', 'str(x) == "a"'])
            return f"{self.lst(scope, d + 1)}.filter(fn(x) {{ return {cond} }})"
        if r < 0.85:
            return f"{self.dct(scope, d + 1)}.{self.pick(['keys', 'values'])}()"
        if r < 0.9:
            return f"{self.lst(scope, d + 1)} + {self.lst(scope, d + 1)}"
        if r < 0.95:
            return "[" + ", ".join(self.num(scope, d + 2) for _ in range(self.r.randint(0, 5))) + "].sort()"
        c = self.call_fn(scope, d + 1, "l")
        return c or "[]"

    def dct(self, scope, d=0):
        v = self.var(scope, "d")
        if v and self.chance(0.5):
            return v
        items = []
        for _ in range(self.r.randint(0, 4)):
            k = self.pick([self.pick(STRS), self.small(), "Vacuum", "true", self.strg(scope, 3)])
            items.append(f"{k}: {self.any(scope, d + 2)}")
        return "{" + ", ".join(items) + "}"

    def obj(self, scope, d=0):
        v = self.var(scope, "o")
        if v and self.chance(0.5):
            return v
        if not self.capsules:
            return "Vacuum"
        name = self.pick(self.capsules)[0]
        fs = [f for f in self.all_fields(name) if self.chance(0.9)]
        if self.chance(0.1):
            fs.append("extra")
        return name + " { " + ", ".join(f"{f}: {self.any(scope, d + 2)}" for f in fs) + " }"

    def fnval(self, scope, d=0):
        v = self.var(scope, "f")
        if v and self.chance(0.7):
            return v
        return f"fn(x) {{ return x * {self.small()} }}"

    def any(self, scope, d=0):
        if d > 4:
            return self.pick([self.small(), self.pick(STRS), "Vacuum", "true"])
        r = self.r.random()
        if r < 0.85:
            return self.expr(self.pick("nnnssslldo"), scope, d + 1)
        if r < 0.9:
            return self.pick(["true", "false", "Vacuum"])
        if r < 0.95:
            op = self.pick(["==", "!=", "and", "or"])
            return f"({self.any(scope, d + 1)} {op} {self.any(scope, d + 1)})"
        if r < 0.98:
            return f"(not {self.any(scope, d + 1)})"
        return f"({self.num(scope, d + 1)} {self.pick(['<', '>', '<=', '>='])} {self.num(scope, d + 1)})"

    def odd_index(self, scope):
        r = self.r.random()
        if r < 0.5:
            return self.pick(ODD_NUMS)
        if r < 0.7:
            return self.pick(STRS)
        if r < 0.8:
            return self.pick(["Vacuum", "true", "[]", "{}"])
        return self.num(scope, 2)

    def method_call(self, scope, d):
        kind = self.r.random()
        if kind < 0.4:
            recv, (m, n) = self.strg(scope, d + 1), self.pick(METHODS_STR)
        elif kind < 0.8:
            recv, (m, n) = self.lst(scope, d + 1), self.pick(METHODS_LIST)
        else:
            recv, (m, n) = self.dct(scope, d + 1), self.pick(METHODS_DICT)
        if self.chance(0.05):
            n = self.r.randint(0, 3)
        args = []
        for i in range(n):
            if m in ("map", "filter"):
                args.append(f"fn(x) {{ return {self.any(scope, d + 2)} }}")
            elif m == "reduce" and i == 0:
                args.append(f"fn(a, b) {{ return {self.pick(['[a, b]', 'str(a) + str(b)', 'b'])} }}")
            elif m == "repeat":
                args.append(self.pick(["0", "1", "3", "-1", "2.7", "(pow(10, 400) - pow(10, 400))", '"2"', "1000"]))
            elif m in ("char_at", "slice"):
                args.append(self.odd_index(scope) if self.chance(0.5) else self.small())
            elif m in ("split", "starts_with", "ends_with", "contains", "index_of", "replace", "join") and kind < 0.4:
                args.append(self.strg(scope, d + 1))
            else:
                args.append(self.any(scope, d + 1))
        return f"{recv}.{m}({', '.join(args)})"

    def call_fn(self, scope, d, ret=None):
        c = [f for f in self.fns if ret is None or f[2] == ret]
        if not c:
            return None
        name, types, _ = self.pick(c)
        return f"{name}({', '.join(self.expr(t, scope, d + 1) for t in types)})"

    def all_fields(self, name):
        for c in self.capsules:
            if c[0] == name:
                return (self.all_fields(c[3]) if c[3] else []) + c[1]
        return []

    # -- statements ----------------------------------------------------
    def block(self, scope, n, fn_body=False):
        scope = list(scope)
        self.depth += 1
        for _ in range(n):
            self.stmt(scope, fn_body)
        self.depth -= 1
        return scope

    def assign(self, scope, t=None, name=None):
        t = t or self.pick("nnnsssllldof")
        v = name or self.fresh()
        self.emit(f"{v} = {self.expr(t, scope)}")
        scope.append((v, t, False))
        return v

    def stmt(self, scope, fn_body=False):
        r = self.r.random()
        if self.depth > 5:
            r = self.r.random() * 0.25
        if r < 0.06:
            self.odd(scope)
        elif r < 0.18:
            if scope and self.chance(0.4):
                v = self.pick(scope)
                self.emit(f"{v[0]} = {self.expr(v[1], scope)}")
            else:
                self.assign(scope)
        elif r < 0.27:
            self.emit(f"transmit({self.any(scope)})")
        elif r < 0.37:
            self.counted_loop(scope, fn_body)
        elif r < 0.42:
            v = self.fresh("it")
            src, t = self.pick([(self.lst(scope), "a"), (self.strg(scope), "s"),
                                (self.dct(scope), "s"), (f"range({self.small()})", "n")])
            if re.fullmatch(r"\w+", src):
                src += ".slice(0)" if t == "a" else ""  # pushing to the list it walks never ends
            self.emit(f"for {v} in {src} {{")
            self.loop_depth += 1
            self.block(scope + [(v, t, False)], self.r.randint(1, 3), fn_body)
            self.loop_depth -= 1
            self.emit("}")
        elif r < 0.48:
            self.emit(f"if {self.any(scope)} {{")
            self.block(scope, self.r.randint(1, 3), fn_body)
            if self.chance(0.5):
                self.emit("} else {")
                self.block(scope, self.r.randint(1, 2), fn_body)
            self.emit("}")
        elif r < 0.56:
            self.explore(scope, fn_body)
        elif r < 0.6:
            xs = self.var(scope, "l")
            if xs:
                k = self.small()
                self.emit(f"if len({xs}) > {k} {{ {xs}[{k}] = {self.any(scope)} }}")
            dv = self.var(scope, "d")
            if dv:
                self.emit(f"{dv}[{self.any(scope, 3)}] = {self.any(scope)}")
        elif r < 0.64:
            xs = self.var(scope, "l")
            if xs:
                self.emit(self.pick([f"push({xs}, {self.any(scope)})", f"{xs}.push({self.any(scope)})"]))
        elif r < 0.69:
            self.closure(scope, fn_body)
        elif r < 0.73:
            self.string_build(scope)
        elif r < 0.79:
            self.capsule_use(scope)
        elif r < 0.83:
            c = self.call_fn(scope, 1)
            if c:
                self.emit(f"transmit({c})")
        elif r < 0.85 and self.loop_depth:
            self.emit("clip")
        elif r < 0.87 and fn_body:
            self.emit(f"return {self.any(scope)}")
        elif r < 0.9:
            self.emit(f"match {self.any(scope)} {{")
            self.depth += 1
            for _ in range(self.r.randint(1, 4)):
                pat = self.pick(["_", "1", '"a"', "Vacuum", "other", "0"] + [c[0] for c in self.capsules])
                self.emit(f"{pat} => {{")
                self.block(scope + ([("other", "a", False)] if pat == "other" else []), 1, fn_body)
                self.emit("}")
            self.depth -= 1
            self.emit("}")
        else:
            self.emit(f"transmit({self.method_call(scope, 1)})")

    def odd(self, scope):
        """One operation with odd operands; it may well end the program."""
        r = self.r.random()
        xs = self.var(scope, "l") or self.lst(scope)
        s = self.var(scope, "s") or self.strg(scope)
        if r < 0.2:
            self.emit(f"transmit({xs}[{self.odd_index(scope)}])")
        elif r < 0.3:
            self.emit(f"transmit({s}[{self.odd_index(scope)}])")
        elif r < 0.4:
            self.emit(f"transmit({self.dct(scope)}[{self.odd_index(scope)}])")
        elif r < 0.5:
            self.emit(f"{xs}[{self.odd_index(scope)}] = {self.any(scope)}")
        elif r < 0.6:
            self.emit(f"transmit({s}.char_at({self.odd_index(scope)}))")
        elif r < 0.65:
            self.emit(f"transmit([{self.any(scope)}, {self.any(scope)}, {self.any(scope)}].sort())")
        elif r < 0.7:
            self.emit(f"transmit({xs}.slice({self.odd_index(scope)}, {self.odd_index(scope)}))")
        elif r < 0.75:
            self.emit(f"transmit(range({self.odd_index(scope)}, {self.odd_index(scope)}, {self.odd_index(scope)}))")
        elif r < 0.8:
            f = self.var(scope, "f") or "fn(x) { return x }"
            self.emit(f"transmit({f}({', '.join(self.any(scope) for _ in range(self.pick([0, 2, 3])))}))")
        elif r < 0.85:
            self.emit(f"transmit({self.any(scope)}({self.any(scope)}))")
        elif r < 0.9:
            self.emit(f"transmit({s}.repeat({self.odd_index(scope)}))")
        elif r < 0.95:
            self.emit(f"transmit({self.obj(scope)}.{self.pick(['get', 'nope', 'kind', 'a'])}({self.any(scope)}))")
        else:
            m, n = self.pick(METHODS_STR + METHODS_LIST + METHODS_DICT)
            self.emit(f"transmit({self.any(scope)}.{m}({', '.join(self.odd_index(scope) for _ in range(n))}))")

    def counted_loop(self, scope, fn_body):
        """The fast paths: i < n and i < len(xs) heads, i = i + 1, xs[i], x % k."""
        i = self.fresh("i")
        xs = self.var(scope, "l") if self.chance(0.3) else None
        numeric = False
        if xs is None:
            xs = self.fresh("xs")
            numeric = self.chance(0.7)
            if numeric:
                self.emit(f"{xs} = " + self.pick([f"range({self.r.randint(0, 40)})",
                          "[" + ", ".join(self.num(scope, 2) for _ in range(self.r.randint(0, 6))) + "]"]))
            else:
                self.emit(f"{xs} = {self.lst(scope)}")
            scope.append((xs, "l", False))
        acc = self.fresh("acc")
        self.emit(f"{acc} = {'0' if numeric else self.pick(['0', '[]', chr(34) * 2])}")
        scope.append((acc, "n" if numeric else "a", False))
        start = '"0"' if self.chance(0.02) else self.pick(["0", "0", "0", "1", "-1", "0.5"])
        self.emit(f"{i} = {start}")
        head = self.pick([f"{i} < len({xs})", f"{i} < len({xs})", f"{i} <= len({xs}) - 1",
                          f"len({xs}) > {i}", f"{i} < {self.r.randint(0, 50)}",
                          f"{i} < {self.pick(['(pow(10, 400) - pow(10, 400))', '-1', '2.5', '(0 - 0)', '300'])}"])
        bounded = "len" in head
        self.emit(f"orbit {head} {{")
        self.depth += 1
        self.loop_depth += 1
        iv = (i, "n", False)
        body = self.r.random()
        if body < 0.35 and bounded:
            if numeric:
                self.emit(f"{acc} = {acc} + {xs}[{i}]")
            else:
                self.emit(f"{acc} = {acc} + str({xs}[{i}])" if acc else "")
        elif body < 0.55:
            k = self.pick(["2", "3", "5", "1.5", "-2"]) if self.chance(0.97) else self.pick(['0', '"2"', "Vacuum"])
            self.emit(f"if {i} % {k} == 0 {{ {acc} = {acc} + {i} }}" if numeric else f"if {i} % {k} == 0 {{ transmit({i}) }}")
        elif body < 0.7 and bounded:
            self.emit(f"{xs}[{i}] = {self.num(scope + [iv], 2) if numeric else self.any(scope + [iv], 2)}")
        elif body < 0.8 and self.fns:
            c = self.call_fn(scope + [iv], 2, "n" if numeric else None)
            if c:
                self.emit(f"{acc} = {c}")
        else:
            self.depth -= 1
            # without xs: pushing to the list in the loop head would never end
            self.block([v for v in scope if v[0] != xs] + [iv], self.r.randint(1, 2), fn_body)
            self.depth += 1
        if self.chance(0.1):
            self.emit(f"if {i} > {self.r.randint(0, 10)} {{ clip }}")
        step = self.pick(["1", "1", "1", "1", "2", "0.5"])
        self.emit(f"{i} = {i} + {step}")
        self.loop_depth -= 1
        self.depth -= 1
        self.emit("}")
        self.emit(f"transmit({acc})")

    def explore(self, scope, fn_body):
        self.emit("explore {")
        self.depth += 1
        r = self.r.random()
        thrower = [f for f in self.fns if f[0].startswith("thrower")]
        if r < 0.35 and thrower:
            name, types, _ = self.pick(thrower)
            self.emit(f"transmit({name}({', '.join(self.expr(t, scope, 2) for t in types)}))")
        elif r < 0.5:
            self.emit(f"transmit({self.num(scope)} / {self.pick(['0', '(0 - 0)', self.num(scope)])})")
        elif r < 0.65:
            self.emit(f"jettison {self.any(scope)}")
        else:
            self.depth -= 1
            self.block(scope, self.r.randint(1, 3), fn_body)
            self.depth += 1
        self.depth -= 1
        e = self.fresh("err")
        self.emit(f"}} divert ({e}) {{")
        self.depth += 1
        self.emit('transmit("caught: " + str(' + e + '))')
        if self.chance(0.1):
            self.emit(f"jettison {e}")
        self.depth -= 1
        self.emit("}")

    def closure(self, scope, fn_body):
        f = self.fresh("f")
        params = [(self.fresh("p"), self.pick("nsa"), False) for _ in range(self.r.randint(0, 3))]
        # a closure sees the enclosing body's own variables, not that body's captures
        inner = [(n, t, True) for (n, t, c) in scope if not c] + params
        self.emit(f"{f} = fn({', '.join(p[0] for p in params)}) {{")
        # no early return: callers of a closure that returns a closure call the result
        body = self.block(inner, self.r.randint(1, 3), False)
        self.depth += 1
        if self.chance(0.4):
            g = self.fresh("g")
            np = [p[0] for p in params if p[1] == "n"]
            self.emit(f"{g} = fn(q) {{ return q + {self.pick(np) if np else '1'} }}")
            self.emit(f"return {g}")
            ret = "f"
        else:
            ret = self.pick("nsa")
            self.emit(f"return {self.expr(ret, body, 2)}")
        self.depth -= 1
        self.emit("}")
        scope.append((f, "a", False))
        # calls of a local closure inside a counted loop: the fused call path
        i = self.fresh("i")
        self.emit(f"{i} = 0")
        self.emit(f"orbit {i} < {self.r.randint(1, 30)} {{")
        self.depth += 1
        res = self.fresh("r")
        iv = (i, "n", False)
        self.emit(f"{res} = {f}({', '.join(self.expr(p[1], scope + [iv], 3) for p in params)})")
        if ret == "f":
            self.emit(f"{res} = {res}({i})")
        self.emit(f"{i} = {i} + 1")
        self.depth -= 1
        self.emit("}")
        self.emit(f"transmit({res})")
        scope.append((res, "n" if ret == "f" else ret, False))

    def string_build(self, scope):
        s = self.fresh("s")
        i = self.fresh("i")
        self.emit(f"{s} = {self.strg(scope)}")
        self.emit(f"{i} = 0")
        self.emit(f"orbit {i} < {self.r.randint(0, 400)} {{")
        self.depth += 1
        self.emit(f"{s} = {s} + {self.pick([self.strg(scope, 3), 'str(' + i + ')', self.pick(STRS), self.pick(STRS)])}")
        if self.chance(0.3):
            self.emit(f"if len({s}) > {self.r.randint(0, 100)} {{ {s} = {s}.{self.pick(['trim', 'upper', 'lower'])}() }}")
        self.emit(f"{i} = {i} + 1")
        self.depth -= 1
        self.emit("}")
        self.emit(f"transmit(len({s}))")
        self.emit(f"transmit({s}.index_of({self.pick(STRS)}))")
        scope.append((s, "s", False))

    def capsule_use(self, scope):
        if not self.capsules:
            return
        c = self.pick(self.capsules)
        v = self.fresh("obj")
        fs = self.all_fields(c[0])
        self.emit(v + " = " + c[0] + " { " + ", ".join(f"{f}: {self.any(scope, 2)}" for f in fs) + " }")
        scope.append((v, "o", False))
        for _ in range(self.r.randint(0, 3)):
            if c[2] and self.chance(0.8):
                m, ar = self.pick(c[2])
                self.emit(f"transmit({v}.{m}({', '.join(self.any(scope, 3) for _ in range(ar))}))")
            else:
                self.emit(f"{v}.{self.pick(fs + ['extra'])} = {self.any(scope, 2)}")
                self.emit(f"transmit({v})")

    def function(self):
        if self.chance(0.3):
            # raises a catchable error a few calls deep
            name = self.fresh("thrower")
            self.emit(f"fn {name}(n, what) {{")
            self.emit(f"  if n <= 0 {{ {self.pick(['jettison what', 'return 1 / 0', 'return 5 % 0', 'jettison'])} }}")
            self.emit(f"  return {name}(n - 1, what) + 1")
            self.emit("}")
            self.fns.append((name, ["n", "a"], "n"))
            return
        name = self.fresh("fn_")
        params = [(self.fresh("a"), self.pick("nnsla"), False) for _ in range(self.r.randint(0, 3))]
        ret = self.pick("nnsl")
        self.emit(f"fn {name}({', '.join(p[0] for p in params)}) {{")
        if params and params[0][1] == "n" and self.chance(0.6):
            # recursion bounded by the first parameter
            p = params[0][0]
            self.depth += 1
            self.emit(f"if {p} <= 0 {{ return {self.expr(ret, params, 3)} }}")
            rest = "".join(", " + self.expr(q[1], params, 3) for q in params[1:])
            self.fns.append((name, [q[1] for q in params], ret))
            self.emit(f"r = {name}({p} - {self.pick(['1', '1', '2', '0.5'])}{rest})")
            self.emit(f"return {self.pick(['r', self.expr(ret, params + [('r', ret, False)], 2)])}")
            self.depth -= 1
            self.emit("}")
            return
        inner = self.block(params, self.r.randint(1, 4), True)
        self.depth += 1
        self.emit(f"return {self.expr(ret, inner, 1)}")
        self.depth -= 1
        self.emit("}")
        self.fns.append((name, [q[1] for q in params], ret))

    def capsule(self):
        name = self.fresh("C")
        parent = self.pick(self.capsules)[0] if self.capsules and self.chance(0.6) else None
        pfields = self.all_fields(parent) if parent else []
        fields = [f for f in self.r.sample(["a", "b", "c", "d"], self.r.randint(0, 3)) if f not in pfields]
        methods = []
        pmethods = []
        for c in self.capsules:
            if c[0] == parent:
                pmethods = c[2]
        self.emit(f"capsule {name}{' extends ' + parent if parent else ''} {{")
        self.depth += 1
        if fields:
            self.emit(" ".join(fields))
        for m in self.r.sample(["get", "describe", "step", "area", "kind"], self.r.randint(0, 3)):
            params = [(self.fresh("m"), "a", False) for _ in range(self.r.randint(0, 2))]
            self.emit(f"{m}({', '.join(p[0] for p in params)}) {{")
            self.depth += 1
            allf = pfields + fields
            if allf and self.chance(0.5):
                self.emit(f"self.{self.pick(allf)} = {self.any(params, 2)}")
            if pmethods and self.chance(0.6):
                pm, par = self.pick(pmethods)
                self.emit(f"return [{self.pick(['self', chr(34) + name + chr(34)])}, super.{pm}({', '.join(self.any(params, 3) for _ in range(par))})]")
            elif allf:
                self.emit(f"return self.{self.pick(allf)}")
            else:
                self.emit(f"return {self.any(params, 2)}")
            self.depth -= 1
            self.emit("}")
            methods.append((m, len(params)))
        self.depth -= 1
        self.emit("}")
        own = {m for m, _ in methods}
        self.capsules.append((name, fields, methods + [pm for pm in pmethods if pm[0] not in own], parent))

    def program(self):
        for _ in range(self.r.randint(0, 3)):
            self.capsule()
        for _ in range(self.r.randint(0, 4)):
            self.function()
        scope = []
        for _ in range(self.r.randint(3, 6)):
            self.assign(scope)
        for _ in range(self.r.randint(8, 30)):
            self.stmt(scope)
        if self.chance(0.02):
            d = self.r.randint(200, 300)
            self.emit("transmit(" + "(" * d + "1" + ")" * d + ")")
        if self.chance(0.02):
            d = self.r.randint(200, 300)
            self.emit("transmit(" + "[" * d + "]" * d + ")")
        if self.chance(0.02):
            self.emit("fn deep(n) { if n == 0 { return 0 } return 1 + deep(n - 1) }")
            self.emit(f"transmit(deep({self.pick(['1000', '99998', '100001', '200000'])}))")
        return "\n".join(self.out) + "\n"


# -- mutation of existing programs ---------------------------------------
TOKEN_RE = re.compile(r'"(?:[^"\\\n]|\\.)*"|\d+(?:\.\d+)?|[A-Za-z_]\w*|==|!=|<=|>=|=>|&&|\|\||\S')
SWAPS = [["+", "-", "*", "/", "%"], ["<", ">", "<=", ">=", "==", "!="], ["and", "or"],
         ["0", "1", "-1", "pow(10, 400)", "(0/1)", '"x"', "Vacuum", "[]", "{}", "len"],
         ["[", "("], ["]", ")"]]


def mutate(text, rnd):
    toks = [(m.start(), m.end()) for m in TOKEN_RE.finditer(text)]
    if not toks:
        return text
    pool = [text[a:b] for a, b in toks]
    for _ in range(rnd.randint(1, 4)):
        a, b = rnd.choice(toks)
        tok = text[a:b]
        r = rnd.random()
        if r < 0.35:
            group = [g for g in SWAPS if tok in g]
            new = rnd.choice(rnd.choice(group) if group else rnd.choice(SWAPS))
        elif r < 0.6:
            new = rnd.choice(pool)
        elif r < 0.7:
            new = ""
        elif r < 0.8:
            new = tok + " " + tok
        elif r < 0.9:
            new = rnd.choice(ODD_NUMS + STRS)
        else:
            new = tok + " " + rnd.choice(pool)
        text = text[:a] + new + text[b:]
        toks = [(m.start(), m.end()) for m in TOKEN_RE.finditer(text)]
        if not toks:
            break
    return text


def corpus():
    here = os.path.dirname(os.path.abspath(__file__))
    files = sorted(glob.glob(os.path.join(here, "..", "programs", "**", "*.orx"), recursive=True))
    # programs that need the network, child processes or time-outs make poor mutants
    skip = ("net", "server", "http", "spawn", "proc", "gfx", "audio", "sleep", "Run", "Shell",
            "Exit", "receive")
    out = []
    for f in files:
        with open(f, encoding="utf-8", errors="surrogateescape") as fh:
            t = fh.read()
        if not any(s in t for s in skip):
            out.append((f, t))
    return out


def make(mode, seed, files):
    if mode == "gen":
        return Gen(seed).program()
    rnd = random.Random(seed)
    name, text = rnd.choice(files)
    return f"// mutant of {os.path.relpath(name)}\n" + mutate(text, rnd)


SAN_MARKERS = (b"AddressSanitizer", b"UndefinedBehaviorSanitizer", b"runtime error:",
               b"LeakSanitizer", b"ThreadSanitizer")


def classify(rc, err, timed_out):
    if timed_out:
        return "hang"
    for m in SAN_MARKERS:
        # "runtime error:" is also how the scheduler reports actor failures
        if m == b"runtime error:":
            for line in err.splitlines():
                if m in line and not line.startswith(b"[Orrinvex] actor") and \
                        not line.startswith(b"[X] Runtime error"):
                    return "ubsan"
            continue
        if m in err:
            return "sanitizer"
    if rc < 0:
        return f"signal{-rc}"
    if rc not in (0, 1, 64, 66):
        return f"status{rc}"
    return None


def run_one(binary, text, timeout):
    with tempfile.TemporaryDirectory(prefix="orx-fuzz-") as work:
        path = os.path.join(work, "p.orx")
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        try:
            p = subprocess.run([binary, "launch", "p.orx"], cwd=work, env=env, capture_output=True,
                               timeout=timeout, stdin=subprocess.DEVNULL)
            # The scratch directory's name differs from run to run.
            here = os.fsencode(work)
            return p.returncode, p.stdout.replace(here, b"{TMP}"), p.stderr.replace(here, b"{TMP}"), False
        except subprocess.TimeoutExpired as e:
            return None, e.stdout or b"", e.stderr or b"", True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["run", "gen"])
    ap.add_argument("--binary", default="build-asan/Orrinvex")
    ap.add_argument("--mode", choices=["gen", "mutate"], default="gen")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--timeout", type=float, default=5)
    ap.add_argument("--out", default="fuzz-out")
    ap.add_argument("--reference", help="a second binary whose output and status must be the same")
    opts = ap.parse_args()
    files = corpus() if opts.mode == "mutate" else []
    if opts.command == "gen":
        sys.stdout.buffer.write(make(opts.mode, opts.seed, files).encode("utf-8", "surrogateescape"))
        return 0
    os.makedirs(opts.out, exist_ok=True)
    faults = 0
    for seed in range(opts.seed, opts.seed + opts.count):
        text = make(opts.mode, seed, files)
        rc, out, err, timed_out = run_one(opts.binary, text, opts.timeout)
        if timed_out:  # a busy machine: confirm with a longer limit
            rc, out, err, timed_out = run_one(opts.binary, text, opts.timeout * 4)
        kind = classify(rc, err, timed_out)
        if not kind and opts.reference:
            ref = run_one(opts.reference, text, opts.timeout * 4)
            if ref != (rc, out, err, timed_out):
                kind = "differs"
                err += b"\n--- reference ---\n" + ref[2] + b"\n--- stdout ---\n" + out + \
                    b"\n--- reference stdout ---\n" + ref[1]
        if kind:
            faults += 1
            base = os.path.join(opts.out, f"{opts.mode}-{seed}-{kind}")
            with open(base + ".orx", "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)
            with open(base + ".err", "wb") as f:
                f.write(err[-20000:])
            first = next((ln for ln in err.splitlines() if b"Sanitizer" in ln or b"runtime error" in ln), b"")
            print(f"seed {seed}: {kind} {first[:160].decode('utf-8', 'replace')}", flush=True)
        if (seed - opts.seed + 1) % 100 == 0:
            print(f"{seed - opts.seed + 1} programs, {faults} faults so far", flush=True)
    print(f"{opts.count} programs, {faults} faults", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
