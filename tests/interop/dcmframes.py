#!/usr/bin/python3
"""Moves frames between raw files and DICOM files for the codec interop tests.

Runs with Debian's own python3 and pydicom (numpy for the pixel and RLE commands).

  dcmframes.py wrap OUT.dcm --rows R --columns C [image options] [--transfer-syntax UID] FRAME...
      One DICOM file (Secondary Capture) from frames. With a native transfer syntax the
      frames are raw native bytes, concatenated; with an encapsulated one each FRAME is a
      codestream that becomes one fragment (empty basic offset table).
  dcmframes.py frames IN.dcm OUTDIR
      Writes OUTDIR/frame_NNNN.bin for every frame (encapsulated: the frame's bytes;
      native: its slice of Pixel Data) and prints the image attributes as JSON.
  dcmframes.py native IN.dcm OUT.raw
      The Pixel Data bytes of an uncompressed file, as stored (little endian).
  dcmframes.py pixels IN.dcm OUT.raw
      pydicom's pixel_array, little endian, samples interleaved, frames one after another.
  dcmframes.py rle IN.raw OUT.rle --rows R --columns C [image options]
      pydicom's own RLE encoder on one native frame; writes the frame item's bytes.
  dcmframes.py ybr IN.dcm OUT.dcm OUT.raw
      An uncompressed RGB file converted to YBR_FULL with pydicom's convert_color_space;
      OUT.raw receives pydicom's conversion of those YBR samples back to RGB.
  dcmframes.py compress IN.dcm OUT.dcm
      pydicom's Dataset.compress(RLELossless) of an uncompressed file.

Image options: --samples (1), --bits-allocated (8), --bits-stored (= allocated),
--high-bit (= stored - 1), --pixel-representation (0), --photometric (MONOCHROME2 or RGB
by samples), --planar (0), --frames (from the data)."""
import argparse
import json
import os
import sys

import pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate, generate_pixel_data_frame
from pydicom.uid import UID, generate_uid

NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}
SC_CLASS = "1.2.840.10008.5.1.4.1.1.7"


def image_options(p):
    p.add_argument("--rows", type=int, required=True)
    p.add_argument("--columns", type=int, required=True)
    p.add_argument("--samples", type=int, default=1)
    p.add_argument("--bits-allocated", type=int, default=8)
    p.add_argument("--bits-stored", type=int)
    p.add_argument("--high-bit", type=int)
    p.add_argument("--pixel-representation", type=int, default=0)
    p.add_argument("--photometric")
    p.add_argument("--planar", type=int, default=0)
    p.add_argument("--frames", type=int)


def fill_image(ds, a, nframes):
    stored = a.bits_stored if a.bits_stored is not None else a.bits_allocated
    ds.Rows = a.rows
    ds.Columns = a.columns
    ds.SamplesPerPixel = a.samples
    ds.PhotometricInterpretation = a.photometric or ("MONOCHROME2" if a.samples == 1 else "RGB")
    if a.samples > 1:
        ds.PlanarConfiguration = a.planar
    ds.BitsAllocated = a.bits_allocated
    ds.BitsStored = stored
    ds.HighBit = a.high_bit if a.high_bit is not None else stored - 1
    ds.PixelRepresentation = a.pixel_representation
    if nframes > 1:
        ds.NumberOfFrames = nframes


def cmd_wrap(a):
    ts = UID(a.transfer_syntax)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SC_CLASS
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ts
    ds = FileDataset(a.out, Dataset(), file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = SC_CLASS
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.Modality = "OT"
    ds.PatientName = "Codec^Test"
    ds.PatientID = "1"
    ds.ConversionType = "WSD"
    frames = [open(f, "rb").read() for f in a.frame]
    if ts in NATIVE:
        data = b"".join(frames)
        frame_size = a.rows * a.columns * a.samples * a.bits_allocated // 8
        nframes = a.frames or max(1, len(data) // frame_size)
        if len(data) % 2:
            data += b"\0"
        ds.is_implicit_VR = ts == "1.2.840.10008.1.2"
        ds.is_little_endian = ts != "1.2.840.10008.1.2.2"
        fill_image(ds, a, nframes)
        ds.PixelData = data
        ds["PixelData"].VR = "OW" if a.bits_allocated > 8 else "OB"
    else:
        nframes = a.frames or len(frames)
        ds.is_implicit_VR = False
        ds.is_little_endian = True
        fill_image(ds, a, nframes)
        ds.PixelData = encapsulate(frames, has_bot=False)
        ds["PixelData"].VR = "OB"
        ds["PixelData"].is_undefined_length = True
    ds.save_as(a.out, write_like_original=False)


def describe(ds):
    return {
        "rows": int(ds.Rows),
        "columns": int(ds.Columns),
        "samples": int(ds.SamplesPerPixel),
        "bits_allocated": int(ds.BitsAllocated),
        "bits_stored": int(ds.BitsStored),
        "high_bit": int(ds.HighBit),
        "pixel_representation": int(ds.PixelRepresentation),
        "photometric": str(ds.PhotometricInterpretation),
        "planar": int(ds.get("PlanarConfiguration", 0)),
        "frames": int(ds.get("NumberOfFrames", 1) or 1),
        "transfer_syntax": str(ds.file_meta.TransferSyntaxUID),
    }


def cmd_frames(a):
    ds = pydicom.dcmread(a.input)
    info = describe(ds)
    os.makedirs(a.outdir, exist_ok=True)
    n = info["frames"]
    if info["transfer_syntax"] in NATIVE:
        size = info["rows"] * info["columns"] * info["samples"] * info["bits_allocated"] // 8
        frames = [ds.PixelData[i * size:(i + 1) * size] for i in range(n)]
    else:
        frames = list(generate_pixel_data_frame(ds.PixelData, n))
    for i, f in enumerate(frames):
        with open(os.path.join(a.outdir, f"frame_{i:04d}.bin"), "wb") as out:
            out.write(f)
    print(json.dumps(info))


def cmd_native(a):
    ds = pydicom.dcmread(a.input)
    if str(ds.file_meta.TransferSyntaxUID) not in NATIVE:
        sys.exit("dcmframes: %s is not uncompressed" % a.input)
    with open(a.output, "wb") as out:
        out.write(ds.PixelData)


def cmd_pixels(a):
    import numpy as np
    ds = pydicom.dcmread(a.input)
    arr = ds.pixel_array
    dtype = arr.dtype.newbyteorder("<")
    with open(a.output, "wb") as out:
        out.write(np.ascontiguousarray(arr.astype(dtype)).tobytes())
    print(json.dumps(describe(ds)))


def cmd_rle(a):
    import numpy as np
    from pydicom.encoders import RLELosslessEncoder
    ds = Dataset()
    fill_image(ds, a, 1)
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.1"
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.PixelData = open(a.input, "rb").read()
    item = RLELosslessEncoder.encode(ds, encoding_plugin="pydicom")
    with open(a.output, "wb") as out:
        out.write(item)


def cmd_ybr(a):
    import numpy as np
    from pydicom.pixel_data_handlers.util import convert_color_space
    ds = pydicom.dcmread(a.input)
    ybr = convert_color_space(ds.pixel_array, "RGB", "YBR_FULL")
    ds.PhotometricInterpretation = "YBR_FULL"
    ds.PixelData = np.ascontiguousarray(ybr.astype(np.uint8)).tobytes()
    ds.save_as(a.output, write_like_original=False)
    back = convert_color_space(ybr, "YBR_FULL", "RGB")
    with open(a.raw, "wb") as out:
        out.write(np.ascontiguousarray(back.astype(np.uint8)).tobytes())


def cmd_compress(a):
    from pydicom.uid import RLELossless
    ds = pydicom.dcmread(a.input)
    ds.compress(RLELossless, encoding_plugin="pydicom")
    ds.save_as(a.output, write_like_original=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("wrap")
    w.add_argument("out")
    image_options(w)
    w.add_argument("--transfer-syntax", default="1.2.840.10008.1.2.1")
    w.add_argument("frame", nargs="+")
    f = sub.add_parser("frames")
    f.add_argument("input")
    f.add_argument("outdir")
    n = sub.add_parser("native")
    n.add_argument("input")
    n.add_argument("output")
    p = sub.add_parser("pixels")
    p.add_argument("input")
    p.add_argument("output")
    y = sub.add_parser("ybr")
    y.add_argument("input")
    y.add_argument("output")
    y.add_argument("raw")
    c = sub.add_parser("compress")
    c.add_argument("input")
    c.add_argument("output")
    r = sub.add_parser("rle")
    r.add_argument("input")
    r.add_argument("output")
    image_options(r)
    a = ap.parse_args()
    {"wrap": cmd_wrap, "frames": cmd_frames, "native": cmd_native, "pixels": cmd_pixels, "rle": cmd_rle,
     "ybr": cmd_ybr, "compress": cmd_compress}[a.cmd](a)


if __name__ == "__main__":
    main()
