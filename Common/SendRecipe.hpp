// One encoded message as the sender keeps it until the socket takes it: the bytes the writer
// made (in memory, then in the connection's send file), and ranges of read-only source files
// that are read in place when their PDUs are made, so a large loaded set is never copied.
#pragma once

#include <VKDicom/VDicomFile.hpp>

#include <cstddef>
#include <vector>

namespace vkd {

class SendRecipe {
public:
  // Bytes beyond nMemoryLimit go to the end of pSpill (opened by pfnOpenSpill on first need).
  SendRecipe(VDicomFile* pSpill, bool (*pfnOpenSpill)(void*), void* pContext, size_t nMemoryLimit);
  ~SendRecipe();
  SendRecipe(const SendRecipe&) = delete;
  SendRecipe& operator=(const SendRecipe&) = delete;

  bool Append(const V_UINT8* p, size_t n);
  // Whether a range of pSource may be sent by reference: a file this library opened
  // read-only by path, which it never writes.
  static bool CanReference(const VDicomFile* pSource);
  // Takes a descriptor of its own for pSource (once per source); false when none can be
  // had (out of descriptors): the caller copies the value instead.
  bool Prepare(const VDicomFile* pSource) { return CanReference(pSource) && FileFor(pSource) >= 0; }
  // nLength bytes at nOffset of pSource, each nUnit-byte unit reversed (1: as they are).
  bool Reference(const VDicomFile* pSource, V_UINT64 nOffset, V_UINT64 nLength, V_UINT32 nUnit);

  V_UINT64 Size() const { return m_nSize; }
  // Every byte in one memory block (no spill, no reference): Memory() is the message.
  bool InMemory() const { return m_pieces.size() <= 1 && !m_bSpilled && !m_nReferences; }
  const V_UINT8* Memory() const { return m_pMemory; }

  // The next n bytes in order; false when a source or the spill can no longer be read.
  bool Read(V_UINT8* pDest, V_UINT32 n);
  V_UINT64 Remaining() const { return m_nSize - m_nRead; }

private:
  enum Kind : V_UINT8 { kMemory, kSpill, kSource };
  struct Piece {
    Kind nKind;
    V_UINT32 nUnit;
    int nFile;  // kSource: index into m_files
    V_UINT64 nOffset;
    V_UINT64 nLength;
  };
  bool AddPiece(Kind nKind, int nFile, V_UINT64 nOffset, V_UINT64 nLength, V_UINT32 nUnit);
  bool ReadPiece(const Piece& piece, V_UINT64 nAt, V_UINT8* pDest, V_UINT32 n);
  int FileFor(const VDicomFile* pSource);

  VDicomFile* m_pSpill;
  bool (*m_pfnOpenSpill)(void*);
  void* m_pContext;
  size_t m_nMemoryLimit;
  V_UINT8* m_pMemory = nullptr;
  size_t m_nMemory = 0, m_nMemoryCapacity = 0;
  bool m_bSpilled = false;
  size_t m_nReferences = 0;
  std::vector<Piece> m_pieces;
  // Descriptors of their own for referenced sources: the data set may close its file or
  // be deleted as soon as the send call returns.
  std::vector<int> m_files;
  std::vector<const VDicomFile*> m_fileSources;
  V_UINT64 m_nSize = 0;
  V_UINT64 m_nRead = 0;
  size_t m_nPiece = 0;       // the piece being read
  V_UINT64 m_nPieceRead = 0;  // bytes of it already read
};

}  // namespace vkd
