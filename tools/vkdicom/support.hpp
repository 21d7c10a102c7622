// Pieces that the file subcommands (dump, convert, image) share: argument forms, the
// data-set handle of the C interface, error text and the progress line.
#pragma once

#include <VKDicom/VKDicom.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// gggg,eeee, (gggg,eeee) or gggggeeee.
std::optional<V_UINT32> ParseTagText(const std::string& text);
// "(GGGG,EEEE)".
std::string TagText(V_UINT32 nTag);
// The keyword a dictionary name stands for, lower case: its letters and digits, a
// possessive "'s" dropped, a leading 2D or 3D spelled TwoD, ThreeD ("Patient's Name" is
// patientname).
std::string KeywordOf(const V_WCHAR* pszName);
// The first dictionary row, in table order, whose keyword is the text (compared without
// case), else the first retired row whose name without its " (Retired)" mark gives the
// text; null when none.
pDICOMTAG FindKeyword(const std::string& keyword);
// A tag as ParseTagText reads it, else a keyword.
std::optional<V_UINT32> ParseTagOrKeyword(const std::string& text);
// The two letters of a VR code, "??" when it has none.
std::string VRLetters(V_UINT16 nVR);
// "DICOM_ERROR_… (text)" for a library code.
std::string ErrorText(V_INT32 nCode);
// A decimal number without sign, whole text; nullopt otherwise.
std::optional<unsigned long> ParseCount(const std::string& text);

// Owns one data set made through the C interface.
class DataSet {
public:
  DataSet() : m_ds(V_DicomCreateDS(nullptr)) {}
  ~DataSet() { V_DicomFreeDS(m_ds); }
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;
  VDicomDS* get() const { return m_ds; }
  explicit operator bool() const { return m_ds != nullptr; }

private:
  VDicomDS* m_ds;
};

// The file exists, is no folder and may be read; else *pWhy names the problem.
bool CheckReadable(const std::string& path, std::string* pWhy);
// After a load: false (with *pWhy) for a file that only parses as a bare data set by chance.
bool LooksLikeDicom(VDicomDS* ds, const std::string& path, std::string* pWhy);
// Loads a file into ds; on failure *pWhy names the problem ("not found", "not DICOM: …").
bool LoadFile(VDicomDS* ds, const std::string& path, V_UINT16 nFlags, std::string* pWhy);

// Files named on the command line, folders expanded (recursively, sorted). Names that
// are neither go to *pMissing.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& names, std::vector<std::string>* pMissing);

// "[3/120] file" on stderr, rewritten in place; nothing unless stderr is a terminal.
class Progress {
public:
  Progress(size_t nTotal);
  ~Progress();
  void Step(const std::string& name);
  // Erases the line so that other output can follow; the next Step draws it again.
  void Clear();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

private:
  size_t m_total;
  size_t m_done = 0;
  bool m_on;
  size_t m_width = 0;
};
