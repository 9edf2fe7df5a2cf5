#!/usr/bin/env python3
"""Where the interpreter spends its instructions, by handler, for one callgrind
profile of an Orrinvex run.

    valgrind --tool=callgrind --dump-instr=yes --callgrind-out-file=OUT \\
        BUILD/Orrinvex launch benchmarks/suite/havlak.orx 1 10
    benchmarks/suite/profile_handlers.py --binary BUILD/Orrinvex OUT

BUILD must be compiled with -g (Release flags plus -g profile the optimised
code). Every instruction of the interpreter loop is charged, through the
outermost inline site addr2line reports for it, to the handler of
src/vm/vm_run.cpp that holds it (code expanded from a macro such as
ORX_BRANCH(Less, <) carries the line of that use); every out-of-line call the
loop makes is charged, with everything it costs, to the handler that makes
it. The handlers are then grouped into classes (index stores, field access of
self and of other objects, method calls, frame growth, allocation, young
reclaims, ...). Shares are of the whole run's instructions.
"""
import argparse
import collections
import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
LOOP = "VM::run_loop()"

CLASSES = [
    ("index store", r"SetIndex"),
    ("index load", r"GetIndex|fused LocalLocalIndex|fused LocalConstIndex"),
    ("field of self", r"fused SelfProperty|self_field_add .*|GetSelf"),
    ("field of another object", r"GetProperty|SetProperty|fused SetPropertyPop"),
    ("method call", r"CallMethod|CallSuper"),
    ("call and return",
     r"Call|Return|fused LocalCall|fused DirectCall|fused ConstCall|fused LocalReturn|"
     r"arith_return .*"),
    ("allocation", r"NewCapsule|MakeList|MakeDict|MakeClosure|ListPush|fused ListPushPop|Range"),
    ("equality", r"Equal|NotEqual|const Equal|const NotEqual"),
    ("arithmetic and comparison",
     r"Add|Divide|Modulo|Negate|Not|numeric_binary .*|local_const .*|const .*|"
     r"local_const_add_set .*|fused AddSetLocalPop"),
    ("branches", r"Jump|JumpIfFalse|branch .*|local_const_branch .*|fused LocalLenLessBranch|"
     r"fused SkipVacuumPop"),
    ("locals, constants, stack",
     r"GetLocal|SetLocal|SetLocalKeep|Pop|Constant|Dup|fused GetLocal2|fused SetLocalPop"),
    ("upvalues", r"GetUpvalue|SetUpvalue"),
    ("built-in functions", r"Len|ToStr|MathOp|LaunchOp|Syscall|ListPop"),
]
# Out-of-line calls charged to a class of their own rather than to the handler
# that makes them: young reclaims run at loop back-edges and calls, and a
# local's first assignment grows the frame.
OWN_CLASS = {"VM::reclaim_young": "young reclaim", "VM::collect_garbage": "full collection"}
FRAME_GROWTH = ("ValueVec::resize", ("SetLocal", "SetLocalKeep", "fused SetLocalPop"))


def classify(handler):
    for name, pattern in CLASSES:
        if re.fullmatch(pattern, handler):
            return name
    return "other"


def handler_table(source):
    """(first line, name) of every handler of the interpreter loop."""
    starts = []
    in_define = False
    for number, line in enumerate(source.read_text().split("\n"), 1):
        continued = in_define
        in_define = line.rstrip().endswith("\\") and (continued or line.startswith("#define"))
        if continued or line.startswith("#define"):
            continue
        m = re.match(r"\s*(VM_CASE|FUSED_CASE)\((\w+)\)", line)
        if m:
            starts.append((number, ("" if m.group(1) == "VM_CASE" else "fused ") + m.group(2)))
        m = re.match(r"  ORX_([A-Z_]+)\((\w+)", line)
        if m:
            starts.append((number, m.group(1).lower() + " " + m.group(2)))
        m = re.match(r"(finished|underflow|fatal|catchable):", line)
        if m:
            starts.append((number, "exit " + m.group(1)))
    return sorted(starts)


def handler_of(line, starts):
    name = "dispatch"
    for first, handler in starts:
        if first > line:
            break
        name = handler
    return name


def position(token, last):
    if token == "*":
        return last
    if token[0] in "+-":
        return last + int(token, 0)
    return int(token, 0)


def parse(path):
    """Total Ir; the loop's self Ir by address; inclusive Ir of its calls by
    (call site, callee)."""
    names = {}
    function = callee = None
    in_call = False
    total = 0
    own = collections.Counter()
    calls = collections.Counter()
    address = line = 0
    for raw in open(path):
        raw = raw.rstrip("\n")
        if raw.startswith(("summary:", "totals:")):
            total = int(raw.split()[1])
            continue
        m = re.match(r"(c?)(fn|fl|fi|fe|ob)=\((\d+)\)(?: (.*))?", raw)
        if m:
            key = (m.group(2) == "fn", m.group(3))
            if m.group(4):
                names[key] = m.group(4)
            if m.group(2) == "fn":
                if m.group(1):
                    callee = names[key]
                else:
                    function = names[key]
            continue
        if raw.startswith("calls="):
            in_call = True
            continue
        if raw and raw[0] in "0123456789+-*":
            parts = raw.split()
            address = position(parts[0], address)
            line = position(parts[1], line)
            cost = int(parts[2]) if len(parts) > 2 else 0
            if function == LOOP:
                if in_call:
                    calls[(address, callee)] += cost
                else:
                    own[address] += cost
            in_call = False
    return total, own, calls


def loop_lines(binary, addresses):
    """The outermost vm_run.cpp line of each address (callgrind's addresses
    are the loaded ones: the load base comes from the loop's symbol)."""
    symbols = subprocess.run(["nm", "-C", binary], capture_output=True, text=True).stdout
    start = next(int(l.split()[0], 16) for l in symbols.split("\n") if l.endswith(" " + LOOP))
    base = (min(addresses) - start) & ~0xFFF
    lines = {}
    addresses = sorted(addresses)
    for i in range(0, len(addresses), 3000):
        chunk = addresses[i:i + 3000]
        out = subprocess.run(["addr2line", "-a", "-i", "-e", binary] +
                             [hex(a - base) for a in chunk], capture_output=True, text=True)
        current = None
        for text in out.stdout.split("\n"):
            if text.startswith("0x"):
                current = int(text, 16) + base
            elif current is not None:
                m = re.search(r"vm_run\.cpp:(\d+)", text)
                if m:
                    lines[current] = int(m.group(1))  # the last is the outermost
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the Orrinvex that was profiled")
    parser.add_argument("--handlers", type=int, default=12, help="handlers to list")
    parser.add_argument("profile")
    args = parser.parse_args()
    total, own, calls = parse(args.profile)
    starts = handler_table(ROOT / "src" / "vm" / "vm_run.cpp")
    lines = loop_lines(args.binary, set(own) | {a for a, _ in calls})
    by_handler = collections.Counter()
    by_class = collections.Counter()
    out_of_line = collections.Counter()

    def handler_at(address):
        return handler_of(lines[address], starts) if address in lines else "dispatch"

    for address, cost in own.items():
        handler = handler_at(address)
        by_handler[handler] += cost
        by_class[classify(handler)] += cost
    for (address, callee), cost in calls.items():
        handler = handler_at(address)
        name = callee.split("(")[0]
        by_handler[handler] += cost
        out_of_line[(handler, name)] += cost
        if name in OWN_CLASS:
            by_class[OWN_CLASS[name]] += cost
        elif name == FRAME_GROWTH[0] and handler in FRAME_GROWTH[1]:
            by_class["frame growth"] += cost
        else:
            by_class[classify(handler)] += cost
    by_class["outside the loop (start-up, exit)"] = total - sum(by_class.values())

    def share(cost):
        return f"{100 * cost / total:5.1f}%"

    print(f"{total:,} instructions")
    print("by class:")
    for name, cost in by_class.most_common():
        print(f"  {share(cost)}  {name}")
    print("by handler (with the calls it makes):")
    for name, cost in by_handler.most_common(args.handlers):
        print(f"  {share(cost)}  {name}")
    print("out-of-line calls of the loop:")
    for (handler, name), cost in out_of_line.most_common(args.handlers):
        if cost * 200 >= total:
            print(f"  {share(cost)}  {name} (from {handler})")


if __name__ == "__main__":
    main()
