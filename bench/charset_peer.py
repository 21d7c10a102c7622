#!/usr/bin/python3
"""pydicom's side of bench/charset.

  file PATH N      writes a Part 10 file of N elements (text, numbers, dates) at the top level
  time VALUES N    per set in VALUES ("name<TAB>charset<TAB>hex" lines from bench_charset):
                   seconds per value of decode_bytes and of PersonName.encode, median of 5
"""
import statistics
import sys
import time

from pydicom.charset import convert_encodings, decode_bytes
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian
from pydicom.valuerep import PersonName

PN_DELIMS = {0x5E, 0x3D}


def make_file(path, n):
    ds = Dataset()
    ds.SpecificCharacterSet = "ISO_IR 100"
    kinds = [("LO", lambda i: "M\u00fcller value %d" % i), ("US", lambda i: i % 65536),
             ("DS", lambda i: "%d.25" % i), ("DA", lambda i: "20100131"), ("FD", lambda i: i * 0.5),
             ("PN", lambda i: "Buc^J\u00e9r\u00f4me")]
    k = 0
    for group in (0x0009, 0x0011, 0x0013, 0x0015):
        ds.add_new((group, 0x0010), "LO", "BENCH")
        for element in range(0x1000, 0x10000):
            if k >= n:
                break
            vr, make = kinds[k % len(kinds)]
            ds.add_new((group, element), vr, make(k))
            k += 1
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.file_meta.MediaStorageSOPInstanceUID = "1.2.3.4"
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(path, write_like_original=False)


def time_sets(path, n):
    rows = [line.rstrip("\n").split("\t") for line in open(path, encoding="utf-8") if line.strip()]
    for name in dict.fromkeys(r[0] for r in rows):
        mine = [r for r in rows if r[0] == name]
        enc = convert_encodings(mine[0][1].split("\\"))
        values = [bytes.fromhex(r[2]) for r in mine]
        texts = [decode_bytes(v, enc, PN_DELIMS) for v in values]
        dec, encd = [], []
        for _ in range(5):
            t = time.perf_counter()
            for i in range(n):
                decode_bytes(values[i % len(values)], enc, PN_DELIMS)
            dec.append((time.perf_counter() - t) / n)
            t = time.perf_counter()
            for i in range(n):
                PersonName(texts[i % len(texts)]).encode(enc)
            encd.append((time.perf_counter() - t) / n)
        print(name, statistics.median(dec), statistics.median(encd))


if __name__ == "__main__":
    {"file": make_file, "time": time_sets}[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
