/* libjpeg-turbo for 8-bit DCT JPEG (baseline, extended, progressive, arithmetic).
   Errors leave libjpeg by longjmp to the one function that holds the setjmp; that
   function keeps all its state in a caller-owned record, so nothing it modifies lives
   in registers across the jump. Messages are never printed. */
#include "Turbo.h"

#include <VKDicom/VKKernel.h>

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

/* Runs one libjpeg decompression or compression per call, between a request record and the
   caller's memory. The two public functions zero a state record, install the error callbacks and
   enter an inner function that holds the setjmp. A libjpeg error or a failed check there goes
   through vk_fail, which records a kernel code and jumps back, and the inner function then
   destroys the libjpeg object. Decoding is held to a memory limit and to this many scans; encoding
   uses a destination that goes on counting once the buffer is full. */
enum { kMaxScans = 1000 };

typedef struct VkErr {
  /* Must stay the first member: the callbacks receive a pointer to it and cast that to VkErr. */
  struct jpeg_error_mgr pub;
  jmp_buf jump;
  int nCode;        /* kernel code to return */
} VkErr;

/* Does not return. The first code recorded wins, so a later failure cannot hide the original
   cause. */
static void vk_fail(j_common_ptr c, int nCode) {
  VkErr* e = (VkErr*)c->err;
  if (e->nCode == 0) e->nCode = nCode;
  longjmp(e->jump, 1);
}

static void vk_error_exit(j_common_ptr c) {
  switch (c->err->msg_code) {
    case JERR_OUT_OF_MEMORY:
    /* libjpeg raises this when its arrays would exceed max_memory_to_use and no temporary storage
       is available. */
    case JERR_NO_BACKING_STORE:
      vk_fail(c, KRN_ERROR_NO_MEMORY);
      break;
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY:
      vk_fail(c, KRN_ERROR_FILE_READ);
      break;
    default:
      vk_fail(c, KRN_ERROR_FILE_FORMAT);
      break;
  }
}

/* Warnings about damaged data are failures; extraneous bytes and unknown marker
   versions are not. */
static void vk_emit_message(j_common_ptr c, int nLevel) {
  /* Negative levels are warnings; zero and above are trace messages. */
  if (nLevel >= 0) return;
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
      vk_fail(c, KRN_ERROR_FILE_READ);
      break;
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      vk_fail(c, KRN_ERROR_FILE_FORMAT);
      break;
    /* Warnings not listed above let decoding go on. */
    default:
      break;
  }
}

static void vk_output_message(j_common_ptr c) { (void)c; }

static void vk_progress(j_common_ptr c) {
  /* Scan 1000 is still accepted and scan 1001 fails. The limit bounds the work for a progressive
     stream, where a tiny scan can still cost a pass over the whole image. */
  if (c->is_decompressor && ((j_decompress_ptr)c)->input_scan_number > kMaxScans) vk_fail(c, KRN_ERROR_FILE_FORMAT);
}

static void vk_init_errors(VkErr* e) {
  /* Fills in every callback, so it must run before the three replacements below. */
  jpeg_std_error(&e->pub);
  e->pub.error_exit = vk_error_exit;
  e->pub.emit_message = vk_emit_message;
  e->pub.output_message = vk_output_message;
  e->nCode = 0;
}

/* ------------------------------------------------------------------ decoding */

typedef struct VkDecodeState {
  struct jpeg_decompress_struct cinfo;
  VkErr err;
  struct jpeg_progress_mgr progress;
} VkDecodeState;

static void vk_widen_row(const VkTurboDecode* r, const unsigned char* in, unsigned char* out) {
  int x;
  if (r->nBits == 16) {
    for (x = 0; x < r->nWidth; ++x) {
      /* Low byte first; the 8-bit value keeps its scale and the high byte is zero. */
      out[2 * x] = in[x];
      out[2 * x + 1] = 0;
    }
    return;
  }
  /* 12 bits packed: pixel 2i in byte 3i and the low nibble of 3i+1. */
  for (x = 0; x < r->nWidth; ++x) {
    unsigned char* p = out + (size_t)(x >> 1) * 3;
    unsigned v = in[x];
    /* Values 0xAB and 0xCD become the bytes AB D0 0C. With an odd width, the last pixel leaves the
       high nibble of its second byte as it was. */
    if ((x & 1) == 0) {
      p[0] = (unsigned char)v;
      p[1] = (unsigned char)(p[1] & 0xF0);
    } else {
      p[1] = (unsigned char)((p[1] & 0x0F) | ((v & 0x0F) << 4));
      p[2] = (unsigned char)(v >> 4);
    }
  }
}

static int vk_decode_in(const VkTurboDecode* r, VkDecodeState* s) {
  j_decompress_ptr ci = &s->cinfo;
  /* A later vk_fail lands here a second time. Only r and s are needed then, and neither is
     modified after setjmp. */
  if (setjmp(s->err.jump)) {
    jpeg_destroy_decompress(ci);
    return s->err.nCode ? s->err.nCode : KRN_ERROR_FILE_FORMAT;
  }
  jpeg_create_decompress(ci);
  /* Creation builds the memory manager, so the limit can only be set after it, and it must be in
     place before arrays are requested. */
  ci->mem->max_memory_to_use = r->nMemoryLimit;
  s->progress.progress_monitor = vk_progress;
  ci->progress = &s->progress;
  jpeg_mem_src(ci, r->pData, (unsigned long)r->uSize);
  if (jpeg_read_header(ci, TRUE) != JPEG_HEADER_OK) vk_fail((j_common_ptr)ci, KRN_ERROR_FILE_FORMAT);
  /* libjpeg reads the header on its own, so its size is checked again before rows are written to
     pOut. */
  if ((int)ci->image_width != r->nWidth || (int)ci->image_height != r->nHeight ||
      ci->num_components != r->nComponents)
    vk_fail((j_common_ptr)ci, KRN_ERROR_CODEC_MISMATCH);
  /* The colour space has to be chosen between reading the header, which sets defaults, and
     starting decompression. A gray image asked for in 24 bits gets its value repeated in B, G and
     R. */
  if (r->nComponents == 3 || r->nBits == 24)
    ci->out_color_space = JCS_EXT_BGR;
  else
    ci->out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(ci);
  if ((int)ci->output_width != r->nWidth || (int)ci->output_height != r->nHeight)
    vk_fail((j_common_ptr)ci, KRN_ERROR_CODEC_MISMATCH);
  while (ci->output_scanline < ci->output_height) {
    const size_t y = ci->output_scanline;
    unsigned char* row = r->pOut + y * r->uStride;
    /* Depths 8 and 24 decode straight into the output row; 12 and 16 go through the scratch row
       and are widened afterwards. */
    JSAMPROW target = (r->nBits == 8 || r->nBits == 24) ? row : r->pScratch;
    if (jpeg_read_scanlines(ci, &target, 1) != 1) vk_fail((j_common_ptr)ci, KRN_ERROR_FILE_READ);
    if (target != row) vk_widen_row(r, r->pScratch, row);
  }
  jpeg_finish_decompress(ci);
  jpeg_destroy_decompress(ci);
  return KRN_SUCCESS;
}

int vk_turbo_decode(const VkTurboDecode* pReq) {
  VkDecodeState s;
  /* With the record zeroed, the cleanup after a very early failure finds no memory manager to
     release. */
  memset(&s, 0, sizeof s);
  vk_init_errors(&s.err);
  /* Must be set before creation, which keeps this pointer and already reports through it. */
  s.cinfo.err = &s.err.pub;
  return vk_decode_in(pReq, &s);
}

/* ------------------------------------------------------------------ encoding */

/* Writes into the caller's buffer; past its end the bytes are only counted. */
typedef struct VkDest {
  struct jpeg_destination_mgr pub;
  unsigned char* pOut;
  size_t uCapacity;
  size_t uOverflow;
  int bInScratch;
  unsigned char scratch[4096];
} VkDest;

static void vk_dest_init(j_compress_ptr c) {
  VkDest* d = (VkDest*)c->dest;
  d->uOverflow = 0;
  /* With no capacity, output starts in the scratch block, so pOut is never written and may be
     null. */
  if (d->uCapacity > 0) {
    d->bInScratch = 0;
    d->pub.next_output_byte = d->pOut;
    d->pub.free_in_buffer = d->uCapacity;
  } else {
    d->bInScratch = 1;
    d->pub.next_output_byte = d->scratch;
    d->pub.free_in_buffer = sizeof d->scratch;
  }
}

static boolean vk_dest_empty(j_compress_ptr c) {
  VkDest* d = (VkDest*)c->dest;
  /* Only full scratch blocks are added here. The first call usually means that the caller's buffer
     is full, and vk_dest_size counts that part as uCapacity. */
  if (d->bInScratch) d->uOverflow += sizeof d->scratch;
  d->bInScratch = 1;
  d->pub.next_output_byte = d->scratch;
  d->pub.free_in_buffer = sizeof d->scratch;
  return TRUE;
}

static void vk_dest_term(j_compress_ptr c) { (void)c; }

/* A stream of 6000 bytes with capacity 1000 puts 1000 in pOut, 4096 in uOverflow and 904 in
   scratch, which sums to 6000. */
static size_t vk_dest_size(const VkDest* d) {
  if (!d->bInScratch) return d->uCapacity - d->pub.free_in_buffer;
  return d->uCapacity + d->uOverflow + (sizeof d->scratch - d->pub.free_in_buffer);
}

typedef struct VkEncodeState {
  struct jpeg_compress_struct cinfo;
  VkErr err;
  VkDest dest;
} VkEncodeState;

static int vk_encode_in(VkTurboEncode* r, VkEncodeState* s) {
  j_compress_ptr ci = &s->cinfo;
  if (setjmp(s->err.jump)) {
    jpeg_destroy_compress(ci);
    return s->err.nCode ? s->err.nCode : KRN_ERROR_FILE_FORMAT;
  }
  jpeg_create_compress(ci);
  s->dest.pub.init_destination = vk_dest_init;
  s->dest.pub.empty_output_buffer = vk_dest_empty;
  s->dest.pub.term_destination = vk_dest_term;
  s->dest.pOut = r->pOut;
  s->dest.uCapacity = r->pOut ? r->uCapacity : 0;
  ci->dest = &s->dest.pub;
  ci->image_width = (JDIMENSION)r->nWidth;
  ci->image_height = (JDIMENSION)r->nHeight;
  ci->input_components = r->nComponents;
  ci->in_color_space = r->nComponents == 1 ? JCS_GRAYSCALE : (r->bBgr ? JCS_EXT_BGR : JCS_EXT_RGB);
  /* Needs input_components and in_color_space, and resets the coding parameters, so every setting
     below has to follow it. For colour input it would choose YCbCr. */
  jpeg_set_defaults(ci);
  /* RGB space: ids R, G, B, an Adobe marker with transform 0, no subsampling. */
  if (r->nComponents == 3) jpeg_set_colorspace(ci, JCS_RGB);
  jpeg_set_quality(ci, r->nQuality, TRUE);
  ci->optimize_coding = r->bOptimize ? TRUE : FALSE;
  jpeg_start_compress(ci, TRUE);
  while (ci->next_scanline < ci->image_height) {
    JSAMPROW row = (JSAMPROW)(r->pRows + (size_t)ci->next_scanline * r->uStride);
    jpeg_write_scanlines(ci, &row, 1);
  }
  jpeg_finish_compress(ci);
  /* Taken after finishing, which still writes the last coded bits and the end marker. */
  r->uSize = vk_dest_size(&s->dest);
  jpeg_destroy_compress(ci);
  return KRN_SUCCESS;
}

int vk_turbo_encode(VkTurboEncode* pReq) {
  VkEncodeState s;
  memset(&s, 0, sizeof s);
  vk_init_errors(&s.err);
  s.cinfo.err = &s.err.pub;
  pReq->uSize = 0;
  return vk_encode_in(pReq, &s);
}
