// Ends with the library in a given state; the exit and the detach hook that follows
// must be clean (the sanitizer build reports leaks and bad accesses as failures).
#include <VKDicom/VKDicom.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Leaves records of the application's own in both tables, a loaded context group and a
// data set's life behind.
void Use() {
  V_DicomInsertVR(0x5858, u"Probe", 8, 0x0100, 2);
  V_DicomInsertUID(u"1.2.3.4.5", u"Probe UID", 3);
  V_DicomLoadContextGroup(u"CID 30");
  V_DicomFreeDS(V_DicomCreateDS(u"/tmp"));
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (V_DicomGetCountVR() == 0 || V_DicomFindUID(u"1.2.840.10008.1.2") == nullptr) {
    std::fprintf(stderr, "the attach hook did not start the library\n");
    return 1;
  }
  Use();
  if (std::strcmp(mode, "no-shutdown") == 0) {
  } else if (std::strcmp(mode, "shutdown-first") == 0) {
    V_DicomEngineShutdown();
  } else if (std::strcmp(mode, "startup-again") == 0) {
    V_DicomEngineShutdown();
    V_DicomEngineStartup(0);
    Use();
  } else if (std::strcmp(mode, "thread") == 0) {
    std::thread t([] { Use(); });
    t.join();
  } else {
    std::fprintf(stderr, "usage: vk_frame_exit_probe no-shutdown|shutdown-first|startup-again|thread\n");
    return 2;
  }
  std::printf("probe done\n");
  return 0;
}
