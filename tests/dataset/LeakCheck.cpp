// After each test program, no accounted block of the data-set sources may be left: the
// tree nodes, segment blocks, indexes, membership sets and value-file buffers are all
// released with their data sets.
#include <VKDicom/VKKernel.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class DataSetLeakCheck : public ::testing::Environment {
public:
  void SetUp() override { V_KrnAccountingEnable(TRUE); }
  void TearDown() override {
    struct Found {
      int n = 0;
      std::string first;
    } found;
    V_KrnAccountingForEach(
        [](const KRNACCOUNTRECORD* r, void* user) -> BOOL {
          const std::u16string file = r->pszFile ? r->pszFile : u"";
          for (const char16_t* name : {u".\\Common\\DS.cpp", u".\\Common\\DSValue.cpp", u".\\Common\\DS2.cpp",
                                       u".\\Common\\Tree.cpp"}) {
            if (file != name) continue;
            auto* f = static_cast<Found*>(user);
            if (!f->n++) f->first = std::string(file.begin(), file.end()) + ":" + std::to_string(r->nLine);
          }
          return TRUE;
        },
        &found);
    EXPECT_EQ(found.n, 0) << "left allocated, first at " << found.first;
  }
};

[[maybe_unused]] ::testing::Environment* const g_pLeakCheck =
    ::testing::AddGlobalTestEnvironment(new DataSetLeakCheck);

}  // namespace
