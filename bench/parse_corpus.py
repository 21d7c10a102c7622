#!/usr/bin/env python3
"""The corpus of the parse benchmark, written with pydicom, and pydicom's side of it.

usage: parse_corpus.py make OUT [--quick]
         L1.dcm   native, explicit VR little endian, FRAMES frames of 512 x 512 16-bit pixels
                  (2,048 frames = 1 GiB; --quick: 32)
         L2.dcm   encapsulated (RLE), basic offset table, FRAGMENTS fragments of 4 KiB
                  (10,000; --quick: 1,000)
         S/       FILES files of about 150 elements: two sequences, a private group and
                  8 KiB of pixel data, half implicit and half explicit VR (10,000; --quick: 500)
       parse_corpus.py walk [--pixels|--no-pixels] [--tags] PATH...
         loads each file (folders recursively), walks every element touching tag, VR and
         length, as bench_parse does; --no-pixels stops before the pixel data.

OUT/done records what was made, so that a second `make` with the same size returns at once."""
import os
import sys

import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian, RLELossless

SC_CLASS = "1.2.840.10008.5.1.4.1.1.7"
ROOT = "1.2.826.0.1.3680043.10.1071.77."


def sizes(quick):
    return {"frames": 32, "fragments": 1000, "files": 500} if quick else \
           {"frames": 2048, "fragments": 10000, "files": 10000}


def base_dataset(n, transfer_syntax):
    ds = Dataset()
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SC_CLASS
    meta.MediaStorageSOPInstanceUID = f"{ROOT}{n}"
    meta.TransferSyntaxUID = transfer_syntax
    meta.ImplementationClassUID = ROOT + "0"
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = transfer_syntax == ImplicitVRLittleEndian
    ds.SOPClassUID = SC_CLASS
    ds.SOPInstanceUID = f"{ROOT}{n}"
    ds.StudyInstanceUID = f"{ROOT}1.{n // 100}"
    ds.SeriesInstanceUID = f"{ROOT}2.{n // 10}"
    ds.PatientName = f"Doe^John^{n}"
    ds.PatientID = f"ID{n:06d}"
    ds.PatientBirthDate = "19700101"
    ds.PatientSex = "O"
    ds.StudyDate = "20101231"
    ds.StudyTime = "101502.123"
    ds.Modality = "OT"
    ds.Manufacturer = "bench"
    ds.InstanceNumber = n
    return ds


def image_attributes(ds, rows, columns, frames=None):
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows = rows
    ds.Columns = columns
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 0
    if frames is not None:
        ds.NumberOfFrames = frames


def write_l1(path, frames):
    """The header through pydicom, then the pixel data element appended in blocks: pixel
    data is the last element, and 1 GiB need not sit in memory."""
    ds = base_dataset(1, ExplicitVRLittleEndian)
    image_attributes(ds, 512, 512, frames)
    ds.save_as(path, write_like_original=False)
    frame = bytes(range(256)) * (512 * 512 * 2 // 256)
    length = len(frame) * frames
    with open(path, "ab") as f:
        f.write(b"\xe0\x7f\x10\x00OW\x00\x00" + length.to_bytes(4, "little"))
        for _ in range(frames):
            f.write(frame)


def write_l2(path, fragments):
    from pydicom.encaps import encapsulate
    ds = base_dataset(2, RLELossless)
    image_attributes(ds, 64, 32, fragments)
    fragment = bytes((i * 7) & 0xFF for i in range(4096))
    ds.PixelData = encapsulate([fragment] * fragments, has_bot=True)
    ds["PixelData"].VR = "OB"
    ds["PixelData"].is_undefined_length = True
    ds.save_as(path, write_like_original=False)


# Single-valued text and number attributes of group 0018, in tag order.
FILLER = [t for t in sorted(pydicom.datadict.DicomDictionary)
          if t >> 16 == 0x0018 and pydicom.datadict.dictionary_VM(t) == "1"
          and pydicom.datadict.dictionary_VR(t) in ("LO", "SH", "CS", "DS", "IS", "US", "SS")
          and not pydicom.datadict.dictionary_is_retired(t)][:120]


def small_dataset(n):
    ts = ImplicitVRLittleEndian if n % 2 else ExplicitVRLittleEndian
    ds = base_dataset(100 + n, ts)
    image_attributes(ds, 64, 64)
    ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
    ds.AccessionNumber = f"A{n}"
    ds.ReferringPhysicianName = "Roe^Jane"
    ds.StudyDescription = "parse benchmark"
    ds.SeriesDescription = f"series {n // 10}"
    ds.SeriesNumber = n // 10
    ds.ImagePositionPatient = [0.0, 0.0, float(n)]
    ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    ds.PixelSpacing = [0.5, 0.5]
    ds.SliceThickness = 1.0
    ds.WindowCenter = 40
    ds.WindowWidth = 400
    ds.RescaleIntercept = -1024
    ds.RescaleSlope = 1
    # Two sequences, one of them nested.
    codes = []
    for k in range(3):
        item = Dataset()
        item.CodeValue = f"C{k}"
        item.CodingSchemeDesignator = "DCM"
        item.CodeMeaning = f"code {k}"
        codes.append(item)
    ref = Dataset()
    ref.ReferencedSOPClassUID = SC_CLASS
    ref.ReferencedSOPInstanceUID = f"{ROOT}9.{n}"
    ref.PurposeOfReferenceCodeSequence = Sequence(codes[:1])
    ds.ReferencedImageSequence = Sequence([ref])
    ds.AnatomicRegionSequence = Sequence(codes)
    # A private group.
    block = ds.private_block(0x0009, "BENCH PRIVATE", create=True)
    for k in range(12):
        block.add_new(0x10 + k, "LO", f"private value {k}")
    block.add_new(0x30, "US", 7)
    block.add_new(0x31, "DS", "1.5")
    # Filler attributes of group 0018, all in the dictionary, up to about 150 elements.
    have = sum(1 for _ in ds.iterall())
    for tag in FILLER[:max(0, 150 - 1 - have)]:
        vr = pydicom.datadict.dictionary_VR(tag)
        if vr in ("DS", "IS"):
            ds.add_new(tag, vr, str((tag + n) % 100))
        elif vr in ("US", "SS"):
            ds.add_new(tag, vr, (tag + n) % 100)
        else:
            ds.add_new(tag, vr, f"V{tag & 0xFFFF:04X}")
    ds.PixelData = bytes((i * 13) & 0xFF for i in range(8192))
    ds["PixelData"].VR = "OW"
    return ds


def make(out, quick):
    want = sizes(quick)
    stamp = os.path.join(out, "done")
    if os.path.exists(stamp) and open(stamp).read().strip() == repr(want):
        return
    os.makedirs(os.path.join(out, "S"), exist_ok=True)
    write_l1(os.path.join(out, "L1.dcm"), want["frames"])
    write_l2(os.path.join(out, "L2.dcm"), want["fragments"])
    for n in range(want["files"]):
        small_dataset(n).save_as(os.path.join(out, "S", f"f{n:05d}.dcm"), write_like_original=False)
    with open(stamp, "w") as f:
        f.write(repr(want))


def files_of(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                for name in sorted(names):
                    yield os.path.join(root, name)
        else:
            yield p


def walk(args):
    stop = "--no-pixels" in args
    tags = "--tags" in args
    paths = [a for a in args if not a.startswith("--")]
    specific = ["PatientName", "SOPInstanceUID", "Rows"] if tags else None
    total = 0
    for path in files_of(paths):
        ds = pydicom.dcmread(path, force=True, defer_size="4 KB", stop_before_pixels=stop, specific_tags=specific)
        if tags:
            total += len(str(ds.get("PatientName", ""))) + len(str(ds.get("SOPInstanceUID", ""))) + int(ds.get("Rows", 0))
            continue
        total += touch(ds.file_meta) + touch(ds)
    print(total)


def touch(ds):
    """Tag, VR and length of every element, without converting a raw value (which would
    read a deferred one): raw elements are read as stored, sequences are walked."""
    total = 0
    for elem in ds._dict.values():
        if isinstance(elem, pydicom.dataelem.RawDataElement):
            total += elem.tag ^ hash(elem.VR) ^ elem.length
        else:
            total += elem.tag ^ hash(elem.VR)
            if elem.VR == "SQ":
                for item in elem.value:
                    total += touch(item)
    return total


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "make":
        make(sys.argv[2], "--quick" in sys.argv[3:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "walk":
        walk(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
