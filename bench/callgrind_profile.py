#!/usr/bin/python3
"""Reads a callgrind output file (event Ir) into per-function self costs and
call edges with their inclusive costs, so the benchmark can say where a
program's instructions go. Usage as a script: callgrind_profile.py FILE [N]
prints the total and the N functions with the largest inclusive cost."""
import collections
import re
import sys


class Profile:
    def __init__(self, path):
        self.total = 0
        self.self_cost = collections.Counter()
        # (caller, callee) -> inclusive cost of those calls
        self.edges = collections.Counter()
        self._read(path)
        self.inclusive = collections.Counter()
        for name, cost in self.self_cost.items():
            self.inclusive[name] += cost
        for (caller, callee), cost in self.edges.items():
            if caller != callee:
                self.inclusive[caller] += cost

    def _read(self, path):
        names = {}

        def resolve(text):
            match = re.match(r"\((\d+)\)(?: (.*))?$", text)
            if not match:
                return text
            if match.group(2) is not None:
                names[match.group(1)] = match.group(2)
            return names.get(match.group(1), text)

        function = None
        callee = None
        pending_call = False
        with open(path, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line:
                    continue
                head = line[0]
                if head.isdigit() or head in "+-*":
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    if pending_call:
                        self.edges[(function, callee)] += cost
                        pending_call = False
                    else:
                        self.self_cost[function] += cost
                elif line.startswith("fn="):
                    function = resolve(line[3:])
                elif line.startswith("cfn="):
                    callee = resolve(line[4:])
                elif line.startswith("calls="):
                    pending_call = True
                elif line.startswith("summary:") or line.startswith("totals:"):
                    self.total = max(self.total, int(line.split()[1]))
        if self.total == 0:
            self.total = sum(self.self_cost.values())

    def matching(self, pattern):
        regex = re.compile(pattern)
        return [name for name in self.inclusive if regex.search(name)]

    def inclusive_of(self, pattern):
        """Inclusive cost of the functions matching pattern, not counting a
        matching function again when another matching one calls it."""
        names = set(self.matching(pattern))
        total = sum(self.inclusive[n] for n in names)
        for (caller, callee), cost in self.edges.items():
            if caller in names and callee in names and caller != callee:
                total -= cost
        return total

    def calls_between(self, caller_pattern, callee_pattern):
        caller_re, callee_re = re.compile(caller_pattern), re.compile(callee_pattern)
        return sum(cost for (caller, callee), cost in self.edges.items()
                   if caller and callee and caller_re.search(caller) and callee_re.search(callee))

    def self_of(self, pattern):
        return sum(self.self_cost[n] for n in self.matching(pattern))


def main():
    profile = Profile(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    print(f"total {profile.total:,}")
    for name, cost in profile.inclusive.most_common(count):
        print(f"{cost:>15,} {100.0 * cost / profile.total:6.2f}%  self {profile.self_cost[name]:>13,}  {name}")


if __name__ == "__main__":
    main()
