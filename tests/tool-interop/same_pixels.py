"""Exits 0 when two files hold the same pixels (decoded by pydicom), 1 when they differ.

usage: same_pixels.py A.dcm B.dcm
Files whose pixel data pydicom cannot decode are compared by their stored bytes.
"""
import sys

import numpy
import pydicom

a, b = (pydicom.dcmread(p, force=True) for p in sys.argv[1:3])
if ("PixelData" in a) != ("PixelData" in b):
    print("pixel data in only one file")
    sys.exit(1)
if "PixelData" not in a:
    sys.exit(0)
try:
    same = numpy.array_equal(a.pixel_array, b.pixel_array)
except Exception:  # no decoder for the syntax: the stored bytes must match
    same = a.PixelData == b.PixelData
if not same:
    print("pixels differ")
sys.exit(0 if same else 1)
