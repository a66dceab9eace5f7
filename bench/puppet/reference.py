#!/usr/bin/env python3
"""The references the puppet mesh benchmark is measured beside, on the same
inputs: OpenCV's contour tracing of the texture's mask, and a Delaunay
triangulation of the same points (SciPy's when it is installed, else
OpenCV's Subdiv2D).

Usage: reference.py MASK SIZE POINTS REPEAT
  MASK    SIZE*SIZE bytes, 0 or 255, row-major
  POINTS  one "x y" pair per line
Prints one JSON object: the mean milliseconds of each and what ran.
"""
import json
import sys
import time

import cv2
import numpy as np


def mean_ms(fn, repeat):
    fn()  # warm up
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) * 1000.0 / repeat


def main():
    mask_path, size, points_path, repeat = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    mask = np.fromfile(mask_path, dtype=np.uint8).reshape(size, size)
    points = np.loadtxt(points_path, dtype=np.float64)
    out = {
        "findContours_ms": mean_ms(lambda: cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE), repeat),
        "opencv": cv2.__version__,
    }
    try:
        from scipy.spatial import Delaunay

        out["delaunay_ms"] = mean_ms(lambda: Delaunay(points), repeat)
        out["delaunay"] = "scipy.spatial.Delaunay"
    except ImportError:
        import math

        lo = points.min(axis=0)
        hi = points.max(axis=0)
        x0, y0 = math.floor(lo[0]) - 1, math.floor(lo[1]) - 1
        rect = (x0, y0, math.ceil(hi[0]) + 2 - x0, math.ceil(hi[1]) + 2 - y0)
        pts = [(float(x), float(y)) for x, y in points]

        def subdiv():
            s = cv2.Subdiv2D(rect)
            s.insert(pts)
            return s.getTriangleList()

        out["delaunay_ms"] = mean_ms(subdiv, repeat)
        out["delaunay"] = "cv2.Subdiv2D"
    print(json.dumps(out))


if __name__ == "__main__":
    main()
