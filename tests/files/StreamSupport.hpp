// Shared pieces of the byte-stream tests: a scratch folder, the three back ends, file
// helpers and an in-memory kernel file redirection.
#pragma once

#include <VKDicom/VDicomFile.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vkft {

enum class Backend { Platform, Kernel, Memory };

// The result becomes part of GoogleTest test names, so it must consist of letters, digits or
// underscores.
inline const char* BackendName(Backend b) {
  switch (b) {
    case Backend::Platform: return "Platform";
    case Backend::Kernel: return "Kernel";
    case Backend::Memory: return "Memory";
  }
  return "?";
}

// Extra mode bits of a back end for opens by path.
inline V_UINT16 BackendBits(Backend b) { return b == Backend::Kernel ? DICOM_FILE_KERNEL : 0; }

inline std::u16string Wide(const std::string& s) {
  // Test paths are ASCII; non-ASCII cases spell their UTF-16 out.
  return std::u16string(s.begin(), s.end());
}

// A linear congruential sequence: equal arguments give equal bytes, and a shorter pattern is a
// prefix of a longer one with the same seed. Tests rely on this to rebuild expected content
// instead of storing it. Unsigned overflow wraps by definition.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345;
    // The low bits of such a generator repeat after short periods, so the byte is taken from bits
    // 16 to 23.
    b = uint8_t(x >> 16);
  }
  return v;
}

// A fresh folder, removed with everything in it.
class ScratchDir {
public:
  ScratchDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/vkfile-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy. If it fails, m_path stays empty and the destructor removes nothing.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) m_path = buf.data();
  }
  ~ScratchDir() {
    // With an error_code, a failed removal is reported in `ec` instead of being thrown out of the
    // destructor.
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  // A copy would remove the folder at its own destruction while the other object still used it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }
  // Names in the folder, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." and promises no order; the sort lets tests compare
    // against fixed lists.
    for (const auto& e : std::filesystem::directory_iterator(m_path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  std::string m_path;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A stream holding `content` on the back end, opened for reading and writing (or for the
// given access bits), owned. Memory streams start at position 0 like the others.
inline bool OpenWith(VDicomFile& f, Backend b, const ScratchDir& dir, const std::vector<uint8_t>& content,
                     V_UINT16 access = DICOM_FILE_READ | DICOM_FILE_WRITE, const std::string& name = "data.bin") {
  // Access and name are not used for memory. The content is written through the stream itself and
  // the position then put back; empty content skips the write, since a count of zero means
  // truncation.
  if (b == Backend::Memory) {
    if (!f.Open(nullptr, DICOM_FILE_MEMORY | DICOM_FILE_OWNED)) return false;
    if (!content.empty() && !f.Write(content.data(), V_UINT32(content.size()))) return false;
    return f.Seek(0, 0);
  }
  WriteBytes(dir / name, content);
  return f.Open(Wide(dir / name).c_str(), V_UINT16(access | DICOM_FILE_OWNED | BackendBits(b)));
}

// ------------------------------------------------------------------ accounting
struct LiveCounts {
  V_INT64 files = 0;
  V_INT64 family1 = 0;
  V_INT64 family2 = 0;
};

// Takes a snapshot of process-wide counts. Tests compare two snapshots rather than absolute
// values, because other live objects are counted too.
inline LiveCounts Live() {
  KRNACCOUNTSTATS s{};
  s.uStructSize = sizeof s;
  V_KrnAccountingLive(&s);
  return {s.nLiveFiles, s.nLiveBlocks[1], s.nLiveBlocks[2]};
}

// Live detailed records of one kind and family whose source is the stream's file.
inline int StreamRecords(V_INT32 kind, V_INT32 family) {
  // The callback is a plain function pointer, so its lambda cannot capture; the filter and the
  // counter travel through the void pointer instead.
  struct Query {
    V_INT32 kind, family;
    int n;
  } q{kind, family, 0};
  V_KrnAccountingForEach(
      [](const KRNACCOUNTRECORD* r, void* p) -> BOOL {
        auto* q = static_cast<Query*>(p);
        // Family 0 matches any family. Records without a source name are skipped before the name
        // is compared.
        if (r->nKind == q->kind && (q->family == 0 || r->nFamily == q->family) && r->pszFile &&
            std::u16string(r->pszFile) == u".\\Common\\System.cpp")
          ++q->n;
        return TRUE;
      },
      &q);
  return q.n;
}

// ------------------------------------------------------------------ kernel redirection
// Kernel file functions over in-memory files, recording what the stream asked for.
class MemoryFileIO {
public:
  // One open handle. It works on its own copy of the bytes, and each write or truncation copies
  // the whole content back into `files`.
  struct Node {
    std::vector<uint8_t> bytes;
    int64_t pos = 0;
    std::string path;
  };
  // Entries outlive their handles, so a test can examine the content after the stream is closed.
  std::map<std::string, std::vector<uint8_t>> files;  // by path
  std::map<V_INT32, Node> open;
  std::vector<std::string> openedPaths;
  std::vector<V_UINT32> openedFlags;
  std::vector<V_UINT32> writeCounts;
  std::vector<V_UINT32> readCounts;
  int64_t failWritesAfter = -1;  // bytes accepted before writes fail; -1 never
  V_UINT32 maxPerCall = 0;       // short transfers: at most this many bytes per call; 0 any
  // Total over every handle of this object; this is what failWritesAfter is measured against.
  int64_t written = 0;
  V_INT32 nextHandle = 100;

  // The lambdas capture nothing, so they convert to function pointers, and reach the object
  // through pUserData. The former functions are kept in m_previous for the destructor to restore.
  // Declare this object before the streams that use it: locals are destroyed in reverse order, so
  // those streams then close while the redirection is still in place.
  MemoryFileIO() {
    KRNFILEIO io{};
    io.uStructSize = sizeof io;
    io.pfnOpen = [](void* u, const char* p, V_UINT32 fl, V_UINT32) { return Self(u)->DoOpen(p, fl); };
    io.pfnRead = [](void* u, V_INT32 h, void* b, V_UINT32 n) { return Self(u)->DoRead(h, b, n); };
    io.pfnWrite = [](void* u, V_INT32 h, const void* b, V_UINT32 n) { return Self(u)->DoWrite(h, b, n); };
    io.pfnSeek = [](void* u, V_INT32 h, V_INT64 o, V_INT32 w) { return Self(u)->DoSeek(h, o, w); };
    io.pfnTruncate = [](void* u, V_INT32 h, V_UINT64 n) { return Self(u)->DoTruncate(h, n); };
    io.pfnClose = [](void* u, V_INT32 h) { return Self(u)->DoClose(h); };
    io.pUserData = this;
    V_KrnSetFileIO(&io, &m_previous);
  }
  ~MemoryFileIO() { V_KrnSetFileIO(&m_previous, nullptr); }
  // The installed pUserData holds the address of this very object, so a copy could not take its
  // place.
  MemoryFileIO(const MemoryFileIO&) = delete;
  MemoryFileIO& operator=(const MemoryFileIO&) = delete;

private:
  static MemoryFileIO* Self(void* u) { return static_cast<MemoryFileIO*>(u); }
  Node* Find(V_INT32 h) {
    auto it = open.find(h);
    return it == open.end() ? nullptr : &it->second;
  }
  // Records path and flags before deciding, so refused opens are recorded as well. A missing path
  // needs KRN_O_CREAT, and an existing one is refused when KRN_O_CREAT and KRN_O_EXCL come
  // together.
  V_INT32 DoOpen(const char* path, V_UINT32 flags) {
    openedPaths.push_back(path);
    openedFlags.push_back(flags);
    auto it = files.find(path);
    if (it == files.end()) {
      if (!(flags & KRN_O_CREAT)) return -1;
      it = files.emplace(path, std::vector<uint8_t>{}).first;
    } else if ((flags & KRN_O_CREAT) && (flags & KRN_O_EXCL)) {
      return -1;
    }
    if (flags & KRN_O_TRUNC) it->second.clear();
    V_INT32 h = nextHandle++;
    open[h] = Node{it->second, 0, path};
    return h;
  }
  V_INT32 DoRead(V_INT32 h, void* b, V_UINT32 n) {
    Node* f = Find(h);
    if (!f) return -1;
    // Records the size asked for, not the size delivered, so tests see how the stream splits its
    // requests.
    readCounts.push_back(n);
    // A position past the end gives zero bytes rather than a negative count: size 10 and position
    // 15 give -5, raised to 0.
    int64_t avail = std::max<int64_t>(0, int64_t(f->bytes.size()) - f->pos);
    V_UINT32 k = V_UINT32(std::min<int64_t>(n, avail));
    if (maxPerCall) k = std::min(k, maxPerCall);
    if (k) memcpy(b, f->bytes.data() + f->pos, k);
    f->pos += k;
    return V_INT32(k);
  }
  V_INT32 DoWrite(V_INT32 h, const void* b, V_UINT32 n) {
    Node* f = Find(h);
    if (!f) return -1;
    writeCounts.push_back(n);
    // All or nothing: a write that would pass the limit stores none of its bytes. With a limit of
    // 100 and 90 already written, a write of 20 fails and the total stays 90.
    if (failWritesAfter >= 0 && written + n > failWritesAfter) return -1;
    if (maxPerCall) n = std::min(n, maxPerCall);
    written += n;
    // After a seek past the end, resize fills the gap with zeros, as a real file would read.
    if (f->bytes.size() < size_t(f->pos) + n) f->bytes.resize(size_t(f->pos) + n);
    memcpy(f->bytes.data() + f->pos, b, n);
    f->pos += n;
    files[f->path] = f->bytes;
    return V_INT32(n);
  }
  V_INT64 DoSeek(V_INT32 h, V_INT64 o, V_INT32 w) {
    Node* f = Find(h);
    if (!f) return -1;
    int64_t base = w == 0 ? 0 : w == 1 ? f->pos : int64_t(f->bytes.size());
    // A target before the start is refused with the position unchanged; one past the end is
    // allowed.
    if (base + o < 0) return -1;
    f->pos = base + o;
    return f->pos;
  }
  V_INT32 DoTruncate(V_INT32 h, V_UINT64 n) {
    Node* f = Find(h);
    if (!f) return -1;
    f->bytes.resize(size_t(n));
    files[f->path] = f->bytes;
    return 0;
  }
  // erase returns the number of entries removed, so an unknown or already closed handle gives -1.
  V_INT32 DoClose(V_INT32 h) { return open.erase(h) ? 0 : -1; }

  KRNFILEIO m_previous{};
};

}  // namespace vkft
