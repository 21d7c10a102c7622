// The seed corpus of fuzz/dicomdir_keys: small directories, plain and hostile.
#pragma once

#include "DirBytes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace dirseeds {

inline std::vector<std::pair<std::string, std::vector<uint8_t>>> Seeds() {
  using dirbytes::Build;
  using dirbytes::Hierarchy;
  using dirbytes::Record;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> v;
  v.emplace_back("empty", Build({}));
  v.emplace_back("hierarchy-2x2x2x2", Build(Hierarchy(2, 2, 2, 2)));
  {
    auto r = Hierarchy(1, 1, 1, 3);
    r[3].next = 4;
    r[4].next = 3;  // two images pointing at each other
    v.emplace_back("next-cycle", Build(r));
  }
  {
    auto r = Hierarchy(1, 1, 1, 2);
    r[2].child = 0;  // a series whose lower level is the patient
    v.emplace_back("child-to-ancestor", Build(r));
  }
  {
    auto r = Hierarchy(1, 1, 1, 2);
    r[3].next = 3;
    r[3].child = 3;
    v.emplace_back("self-link", Build(r));
  }
  {
    auto r = Hierarchy(1, 1, 1, 2);
    r[3].rawNext = 7;  // into the middle of nothing
    v.emplace_back("dangling", Build(r));
  }
  {
    std::vector<Record> r = Hierarchy(1, 1, 1, 2);
    r.push_back({"PRIVATE", -1, "MRDR\\FILE", -1, -2, -2, 0});
    r[3].fileID.clear();
    r[3].mrdr = int(r.size()) - 1;
    v.emplace_back("mrdr", Build(r));
  }
  return v;
}

}  // namespace dirseeds
