/* Decodes frame 0 of each file with the C interface and prints "WIDTHxHEIGHTxBITS" or
   the error code: the C side of the image interop test.  usage: vk_image_c FILE... */
#include <VKDicom/VKDicom.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    V_WCHAR path[1024];
    size_t n = strlen(argv[i]);
    if (n >= 1024) return 2;
    for (size_t k = 0; k <= n; ++k) path[k] = (V_WCHAR)(unsigned char)argv[i][k];
    VDicomDS* ds = V_DicomCreateDS(NULL);
    if (!ds) return 1;
    V_UINT16 rc = V_DicomLoadDS(ds, path, 0);
    BITMAPHANDLE bm;
    memset(&bm, 0, sizeof bm);
    V_INT32 r = rc == DICOM_SUCCESS ? V_DicomGetImage(ds, NULL, &bm, sizeof bm, 0, 0, 0, 0, NULL, NULL) : -1;
    if (r == DICOM_SUCCESS) {
      printf("%dx%dx%d\n", (int)bm.Width, (int)bm.Height, (int)bm.BitsPerPixel);
      V_KrnFreeBitmap(&bm);
    } else {
      printf("error %d\n", (int)r);
    }
    V_DicomFreeDS(ds);
  }
  return 0;
}
