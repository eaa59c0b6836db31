#!/usr/bin/env python3
"""Runs bench/plot on a benchmark run's results.json and checks the chart:
a well-formed SVG, drawn again byte for byte the same, whose text names
every tool timed in the main comparison and every threaded image size.

usage: check_plot.py PLOT RESULTS.json CHART.svg
"""
import json
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

plot, results_path, chart = sys.argv[1:4]
subprocess.run(["/usr/bin/python3", plot, results_path, chart], check=True)
with open(chart, "rb") as f:
    first = f.read()
subprocess.run(["/usr/bin/python3", plot, results_path, chart], check=True)
with open(chart, "rb") as f:
    second = f.read()

with open(results_path) as f:
    results = json.load(f)
texts = " ".join(element.text or "" for element in ElementTree.fromstring(first).iter()
                 if element.tag.endswith("text"))
wanted = [tool for size in results["sizes"] for tool in results["timing"][size]]
for size in results["thread_sizes"]:
    image = results["images"][size]
    wanted.append("%d × %d" % (image["width"], image["height"]))
missing = [text for text in wanted if text not in texts]
problems = []
if missing:
    problems.append("the chart does not name %s" % ", ".join(missing))
if first != second:
    problems.append("drawn twice from the same figures, the chart differs")
if problems:
    sys.exit("; ".join(problems))
print("chart of %d tools and %d threaded sizes: %s" % (len(wanted) - len(results["thread_sizes"]),
                                                      len(results["thread_sizes"]), chart))
