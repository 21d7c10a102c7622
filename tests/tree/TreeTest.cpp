// The intrusive tree: insertion modes, both walking orders, Verify on broken trees,
// deep chains, and where the nodes' memory comes from.
#include <VKDicom/VDicomTree.hpp>
#include <VKDicom/VKKernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// A node as callers lay them out: the links, then their own fields.
struct Node {
  // This has to stay the first member: the tests cast between pDICOMLINK and Node*, which works
  // only while both share one address.
  DICOMLINK link;
  char name;
  // InsertModes reads these bytes to check that Insert hands out zeroed memory beyond the links
  // too.
  unsigned char payload[27];
};

using NodeMap = std::map<char, pDICOMLINK>;

// Null becomes the word "null", so a query that finds nothing can be compared, or joined with
// other results, as plain text.
std::string NameOf(pDICOMLINK p) { return p ? std::string(1, reinterpret_cast<Node*>(p)->name) : "null"; }

// Builds a tree from a shape such as "A(B(C)D)E": top-level nodes with mode 3 and a
// null reference, children with mode 1 under their parent.
void Build(VDicomTree& t, const char* shape, NodeMap& nodes) {
  // The stack holds the open parents. For "A(B(C)D)E", A is inserted and pushed, B goes under A
  // and is pushed, C goes under B, the first ')' pops B so that D lands under A, and the second
  // pops A so that E is top-level again.
  std::vector<pDICOMLINK> parents;
  pDICOMLINK last = nullptr;
  for (const char* c = shape; *c; ++c) {
    if (*c == '(') {
      parents.push_back(last);
    } else if (*c == ')') {
      parents.pop_back();
    } else {
      last = parents.empty() ? t.Insert(nullptr, sizeof(Node), 3) : t.Insert(parents.back(), sizeof(Node), 1);
      // A fatal assertion needs a function returning void, and it leaves only Build: the calling
      // test goes on with a partly built tree.
      ASSERT_NE(last, nullptr);
      reinterpret_cast<Node*>(last)->name = *c;
      // The letter is the key, so a shape must not use the same letter twice, or the earlier node
      // can no longer be looked up.
      nodes[*c] = last;
    }
  }
}

// The shape read back through pChild, pNext and pParent only.
std::string Shape(const VDicomTree& t) {
  std::string s;
  for (pDICOMLINK p = t.pFirst; p;) {
    s += NameOf(p);
    if (p->pChild) {
      s += '(';
      p = p->pChild;
      continue;
    }
    // Climbs until a node with a next sibling turns up, writing one ')' for each level left. In
    // "A(B(C)D)E", C has no sibling, so the walk closes B's list and moves on to D; D closes A's
    // list and leads to E. After E the parent is null, which ends the outer loop without a stray
    // ')'.
    while (p && !p->pNext) {
      p = p->pParent;
      if (p) s += ')';
    }
    if (p) p = p->pNext;
  }
  return s;
}

// Only GetFirst sees ref; from there GetNext leads until it returns null. With bLevel TRUE the
// result covers the sibling run of ref, or the top level for a null ref.
std::string Forward(const VDicomTree& t, pDICOMLINK ref, BOOL bLevel) {
  std::string s;
  for (pDICOMLINK p = t.GetFirst(ref, bLevel); p; p = t.GetNext(p, bLevel)) s += NameOf(p);
  return s;
}

// The mirror of Forward through GetLast and GetPrev. On a sound tree the two strings are each
// other's reverse, which InsertModes relies on.
std::string Backward(const VDicomTree& t, pDICOMLINK ref, BOOL bLevel) {
  std::string s;
  for (pDICOMLINK p = t.GetLast(ref, bLevel); p; p = t.GetPrev(p, bLevel)) s += NameOf(p);
  return s;
}

// The last node in tree order never has children, so this deletes bottom-up.
void DeleteAll(VDicomTree& t) {
  while (pDICOMLINK p = t.GetLast(nullptr, FALSE)) t.Delete(p);
}

// Every link of every node, and the tree's ends, to compare or restore.
struct Snapshot {
  pDICOMLINK first = nullptr, last = nullptr;
  std::vector<std::pair<pDICOMLINK, DICOMLINK>> links;

  // Copies the links by value in the map's letter order, so two snapshots taken with the same map
  // line up index by index. A node that is not in the map is not captured.
  static Snapshot Take(const VDicomTree& t, const NodeMap& nodes) {
    Snapshot s{t.pFirst, t.pLast, {}};
    for (const auto& [name, p] : nodes) s.links.emplace_back(p, *p);
    return s;
  }
  // Writes through the stored pointers, so none of the captured nodes may have been deleted in
  // between.
  void Restore(VDicomTree& t) const {
    t.pFirst = first;
    t.pLast = last;
    for (const auto& [p, l] : links) *p = l;
  }
  // Comparing the raw bytes of each DICOMLINK notices a change in any of its fields, with no list
  // of them to keep up to date here.
  bool operator==(const Snapshot& o) const {
    if (first != o.first || last != o.last || links.size() != o.links.size()) return false;
    for (size_t i = 0; i < links.size(); ++i)
      if (links[i].first != o.links[i].first || std::memcmp(&links[i].second, &o.links[i].second, sizeof(DICOMLINK)))
        return false;
    return true;
  }
};

template <class T>
class TreeTest : public ::testing::Test {
 protected:
  // The destructor body runs before the member tree is destroyed, so nodes left by a test that
  // stopped at a fatal assertion are still deleted through a live tree.
  ~TreeTest() override { DeleteAll(tree); }
  T tree;
  NodeMap nodes;
};

struct TreeNames {
  template <class T>
  static std::string GetName(int) {
    // Gives the two typed instances readable names in the test output instead of bare indices.
    return std::is_same_v<T, VDicomTree> ? "Accounted" : "Runtime";
  }
};
using TreeTypes = ::testing::Types<VDicomTree, VDicomTreeEx>;
TYPED_TEST_SUITE(TreeTest, TreeTypes, TreeNames);

// One query on a freshly built tree, its answer given as text. The query takes VDicomTree&, to
// which VDicomTreeEx converts, so one table serves both tree types. It may also change the tree,
// as the insertion and deletion rows do.
struct EdgeCase {
  const char* shape;
  const char* what;
  std::function<std::string(VDicomTree&, NodeMap&)> query;
  const char* expected;
};

TYPED_TEST(TreeTest, EdgeCases) {
  using T = VDicomTree;
  const EdgeCase cases[] = {
      {"", "GetFirst", [](T& t, NodeMap&) { return NameOf(t.GetFirst(nullptr, FALSE)); }, "null"},
      {"", "GetLast", [](T& t, NodeMap&) { return NameOf(t.GetLast(nullptr, FALSE)); }, "null"},
      {"", "GetLast level", [](T& t, NodeMap&) { return NameOf(t.GetLast(nullptr, TRUE)); }, "null"},
      {"", "GetCount", [](T& t, NodeMap&) { return std::to_string(t.GetCount(nullptr, FALSE)); }, "0"},
      {"", "FindIndex", [](T& t, NodeMap&) { return NameOf(t.FindIndex(nullptr, FALSE, 0)); }, "null"},

      {"ABC", "mode 3 order", [](T& t, NodeMap&) { return Forward(t, nullptr, TRUE); }, "ABC"},
      {"ABC", "D with mode 5 before B",
       [](T& t, NodeMap& n) {
         // D goes directly in front of B, giving A D B C. Reading the run backwards as well checks
         // that the links in the other direction were updated.
         reinterpret_cast<Node*>(t.Insert(n['B'], sizeof(Node), 5))->name = 'D';
         return Forward(t, nullptr, TRUE) + "/" + Backward(t, nullptr, TRUE);
       },
       "ADBC/CBDA"},
      {"ABC", "GetPrev(A, TRUE)", [](T& t, NodeMap& n) { return NameOf(t.GetPrev(n['A'], TRUE)); }, "null"},

      {"A(B(C)D)E", "tree order", [](T& t, NodeMap&) { return Forward(t, nullptr, FALSE); }, "ABCDE"},
      {"A(B(C)D)E", "tree order backwards", [](T& t, NodeMap&) { return Backward(t, nullptr, FALSE); }, "EDCBA"},
      {"A(B(C)D)E", "GetLast(NULL, FALSE)", [](T& t, NodeMap&) { return NameOf(t.GetLast(nullptr, FALSE)); }, "E"},
      {"A(B(C)D)E", "GetPrev(E, FALSE)", [](T& t, NodeMap& n) { return NameOf(t.GetPrev(n['E'], FALSE)); }, "D"},
      {"A(B(C)D)E", "GetPrev(D, FALSE)", [](T& t, NodeMap& n) { return NameOf(t.GetPrev(n['D'], FALSE)); }, "C"},
      {"A(B(C)D)E", "GetPrev(B, FALSE)", [](T& t, NodeMap& n) { return NameOf(t.GetPrev(n['B'], FALSE)); }, "A"},
      {"A(B(C)D)E", "GetNext(C, FALSE)", [](T& t, NodeMap& n) { return NameOf(t.GetNext(n['C'], FALSE)); }, "D"},
      {"A(B(C)D)E", "GetNext(D, FALSE)", [](T& t, NodeMap& n) { return NameOf(t.GetNext(n['D'], FALSE)); }, "E"},
      {"A(B(C)D)E", "GetNext(C, TRUE)", [](T& t, NodeMap& n) { return NameOf(t.GetNext(n['C'], TRUE)); }, "null"},
      {"A(B(C)D)E", "GetLevel(C)", [](T& t, NodeMap& n) { return std::to_string(t.GetLevel(n['C'])); }, "2"},
      {"A(B(C)D)E", "GetLevel(E)", [](T& t, NodeMap& n) { return std::to_string(t.GetLevel(n['E'])); }, "0"},
      {"A(B(C)D)E", "GetRoot(C)", [](T& t, NodeMap& n) { return NameOf(t.GetRoot(n['C'])); }, "A"},
      {"A(B(C)D)E", "GetRoot(E)", [](T& t, NodeMap& n) { return NameOf(t.GetRoot(n['E'])); }, "E"},
      {"A(B(C)D)E", "GetCount(NULL, FALSE)", [](T& t, NodeMap&) { return std::to_string(t.GetCount(nullptr, FALSE)); }, "5"},
      {"A(B(C)D)E", "GetCount(B, TRUE)", [](T& t, NodeMap& n) { return std::to_string(t.GetCount(n['B'], TRUE)); }, "2"},
      {"A(B(C)D)E", "GetCount(NULL, TRUE)", [](T& t, NodeMap&) { return std::to_string(t.GetCount(nullptr, TRUE)); }, "2"},
      {"A(B(C)D)E", "level runs of D and of C",
       [](T& t, NodeMap& n) { return Forward(t, n['D'], TRUE) + "/" + Backward(t, n['D'], TRUE) + "/" + Forward(t, n['C'], TRUE); },
       "BD/DB/C"},
      {"A(B(C)D)E", "GetFirst(C, FALSE)", [](T& t, NodeMap& n) { return NameOf(t.GetFirst(n['C'], FALSE)); }, "A"},
      {"A(B(C)D)E", "GetLast(C, FALSE)", [](T& t, NodeMap& n) { return NameOf(t.GetLast(n['C'], FALSE)); }, "E"},
      {"A(B(C)D)E", "GetLast(E, TRUE)", [](T& t, NodeMap& n) { return NameOf(t.GetLast(n['E'], TRUE)); }, "E"},
      {"A(B(C)D)E", "FindIndex 0, 4, 5 in tree order",
       [](T& t, NodeMap&) {
         // Indices start at 0, so in this tree of five nodes 4 is the last one, E, and 5 is
         // already out of range.
         return NameOf(t.FindIndex(nullptr, FALSE, 0)) + NameOf(t.FindIndex(nullptr, FALSE, 4)) +
                NameOf(t.FindIndex(nullptr, FALSE, 5));
       },
       "AEnull"},
      {"A(B(C)D)E", "FindIndex in D's run",
       [](T& t, NodeMap& n) { return NameOf(t.FindIndex(n['D'], TRUE, 1)) + NameOf(t.FindIndex(n['D'], TRUE, 2)); },
       "Dnull"},
      {"A(B(C)D)E", "GetChild, GetParent",
       [](T& t, NodeMap& n) { return NameOf(t.GetChild(n['B'])) + NameOf(t.GetParent(n['C'])) + NameOf(t.GetParent(n['A'])); },
       "CBnull"},
      {"A(B(C)D)E", "Exists",
       [](T& t, NodeMap& n) {
         // A link block that was never inserted: Exists must say no although the pointer is valid.
         // The expected "1100" stands for C, E, this stranger and null.
         DICOMLINK stranger{};
         return std::to_string(t.Exists(n['C'])) + std::to_string(t.Exists(n['E'])) + std::to_string(t.Exists(&stranger)) +
                std::to_string(t.Exists(nullptr));
       },
       "1100"},
      {"A(B(C)D)E", "null node arguments",
       [](T& t, NodeMap&) {
         // Seven lookups return null and GetLevel returns 0, hence seven times "null" followed by
         // "0".
         return NameOf(t.GetNext(nullptr, FALSE)) + NameOf(t.GetNext(nullptr, TRUE)) + NameOf(t.GetPrev(nullptr, FALSE)) +
                NameOf(t.GetPrev(nullptr, TRUE)) + NameOf(t.GetChild(nullptr)) + NameOf(t.GetParent(nullptr)) +
                NameOf(t.GetRoot(nullptr)) + std::to_string(t.GetLevel(nullptr));
       },
       "nullnullnullnullnullnullnull0"},

      {"A(B)", "deleting the only child",
       [](T& t, NodeMap& n) {
         t.Delete(n['B']);
         return NameOf(n['A']->pChild) + NameOf(n['A']->pLastChild) + Shape(t);
       },
       "nullnullA"},
      {"A(BCD)", "deleting first, middle and last children",
       [](T& t, NodeMap& n) {
         std::string s;
         // The order takes the middle child, then the first of the remaining two, then the only
         // one left. After C is gone the shape is A(BD) and the backward walk DBA; after B it is
         // A(D) and DA; after D both are just A.
         for (char c : {'C', 'B', 'D'}) {
           t.Delete(n[c]);
           s += Shape(t) + Backward(t, nullptr, FALSE) + "/";
         }
         return s;
       },
       "A(BD)DBA/A(D)DA/AA/"},
      {"ABC", "deleting top-level ends",
       [](T& t, NodeMap& n) {
         t.Delete(n['A']);
         t.Delete(n['C']);
         // With A and C gone, B has to be both pFirst and pLast; deleting it as well must clear
         // both ends.
         std::string s = NameOf(t.pFirst) + NameOf(t.pLast);
         t.Delete(n['B']);
         return s + NameOf(t.pFirst) + NameOf(t.pLast);
       },
       "BBnullnull"},
      {"A", "Delete(NULL) is ignored",
       [](T& t, NodeMap&) {
         t.Delete(nullptr);
         return Shape(t);
       },
       "A"},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + ": " + c.what);
    // The pointers of the previous row are dangling since its DeleteAll, so the map must be
    // emptied before Build fills it again.
    this->nodes.clear();
    Build(this->tree, c.shape, this->nodes);
    EXPECT_EQ(c.query(this->tree, this->nodes), c.expected);
    // Runs after the query, so rows that insert or delete also have their resulting links checked.
    EXPECT_EQ(this->tree.Verify(), nullptr);
    DeleteAll(this->tree);
  }
}

struct ModeCase {
  const char* shape;
  char ref;  // 0: null reference
  V_UINT32 mode;
  const char* expected;  // null: nothing is inserted
};

TYPED_TEST(TreeTest, InsertModes) {
  // The rows pin down the modes. 0 makes the new node N the first child of the reference and 1 the
  // last child; 2 puts it at the start of the reference's sibling run and 3 at the end; 4 puts it
  // right after the reference and 5 right before. With a null reference 0 and 2 mean the start of
  // the top level, 1 and 3 its end, while 4 and 5 are refused, as is a mode above 5.
  const ModeCase cases[] = {
      {"A(B(C)D)E", 'B', 0, "A(B(NC)D)E"}, {"A(B(C)D)E", 'C', 0, "A(B(C(N))D)E"}, {"A(B(C)D)E", 0, 0, "NA(B(C)D)E"},
      {"A(B(C)D)E", 'A', 1, "A(B(C)DN)E"}, {"A(B(C)D)E", 'C', 1, "A(B(C(N))D)E"}, {"A(B(C)D)E", 0, 1, "A(B(C)D)EN"},
      {"A(B(C)D)E", 'D', 2, "A(NB(C)D)E"}, {"A(B(C)D)E", 'E', 2, "NA(B(C)D)E"},   {"A(B(C)D)E", 0, 2, "NA(B(C)D)E"},
      {"A(B(C)D)E", 'B', 3, "A(B(C)DN)E"}, {"A(B(C)D)E", 'C', 3, "A(B(CN)D)E"},   {"A(B(C)D)E", 0, 3, "A(B(C)D)EN"},
      {"A(B(C)D)E", 'B', 4, "A(B(C)ND)E"}, {"A(B(C)D)E", 'D', 4, "A(B(C)DN)E"},   {"A(B(C)D)E", 'E', 4, "A(B(C)D)EN"},
      {"A(B(C)D)E", 0, 4, nullptr},
      {"A(B(C)D)E", 'D', 5, "A(B(C)ND)E"}, {"A(B(C)D)E", 'B', 5, "A(NB(C)D)E"},   {"A(B(C)D)E", 'A', 5, "NA(B(C)D)E"},
      {"A(B(C)D)E", 0, 5, nullptr},
      {"A(B(C)D)E", 'B', 6, nullptr},      {"A(B(C)D)E", 0, 6, nullptr},         {"A(B(C)D)E", 'B', 0xFFFFFFFF, nullptr},
      {"", 0, 0, "N"}, {"", 0, 1, "N"}, {"", 0, 2, "N"}, {"", 0, 3, "N"}, {"", 0, 4, nullptr}, {"", 0, 5, nullptr},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " ref " + (c.ref ? std::string(1, c.ref) : "null") + " mode " + std::to_string(c.mode));
    this->nodes.clear();
    Build(this->tree, c.shape, this->nodes);
    const std::string before = Shape(this->tree);
    // Taken before the insertion, so that a refused one can be shown to have changed neither a
    // link nor the tree's ends.
    const Snapshot snap = Snapshot::Take(this->tree, this->nodes);

    pDICOMLINK p = this->tree.Insert(c.ref ? this->nodes[c.ref] : nullptr, sizeof(Node), c.mode);
    if (!c.expected) {
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(Snapshot::Take(this->tree, this->nodes) == snap);
    } else {
      ASSERT_NE(p, nullptr);
      const Node* n = reinterpret_cast<Node*>(p);
      // Must come before the name is written below: the zero shows that Insert cleared the
      // caller's fields.
      EXPECT_EQ(n->name, 0);
      EXPECT_TRUE(std::all_of(std::begin(n->payload), std::end(n->payload), [](unsigned char b) { return b == 0; }));
      reinterpret_cast<Node*>(p)->name = 'N';
      EXPECT_EQ(Shape(this->tree), c.expected);
      // Shape reads only pChild, pNext and pParent. The backward walk and Verify are there to
      // notice an insertion that left the remaining links wrong.
      std::string fwd = Forward(this->tree, nullptr, FALSE);
      std::reverse(fwd.begin(), fwd.end());
      EXPECT_EQ(Backward(this->tree, nullptr, FALSE), fwd);
      EXPECT_EQ(this->tree.Verify(), nullptr);
    }
    // N is not in the map, but DeleteAll asks the tree for its nodes, so it goes too and the next
    // row starts empty.
    DeleteAll(this->tree);
  }
}

TYPED_TEST(TreeTest, SizeBelowTheLinksStillHoldsThem) {
  // The three sizes asked for, 0, 1 and one byte less than DICOMLINK, are all too small for the
  // links. The shape is a with children b and c. These blocks promise no room for a name, so the
  // checks compare pointers and never call NameOf.
  pDICOMLINK a = this->tree.Insert(nullptr, 0, 3);
  ASSERT_NE(a, nullptr);
  pDICOMLINK b = this->tree.Insert(a, 1, 1);
  ASSERT_NE(b, nullptr);
  pDICOMLINK c = this->tree.Insert(b, sizeof(DICOMLINK) - 1, 4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(this->tree.GetCount(nullptr, FALSE), 3u);
  EXPECT_EQ(this->tree.GetLast(nullptr, FALSE), c);
  EXPECT_EQ(c->pPrev, b);
  EXPECT_EQ(a->pLastChild, c);
  EXPECT_EQ(this->tree.Verify(), nullptr);
}

TYPED_TEST(TreeTest, MillionLevelChain) {
  // Deep enough that a walk, count or check that recursed once per level would need a million
  // stack frames.
  constexpr V_UINT32 kDepth = 1000000;
  std::vector<pDICOMLINK> chain;
  chain.reserve(kDepth);
  pDICOMLINK p = nullptr;
  for (V_UINT32 i = 0; i < kDepth; ++i) {
    // Mode 0 with a null reference makes the root; after that each node becomes the only child of
    // the one before, so chain[i] sits at level i.
    p = this->tree.Insert(p, sizeof(DICOMLINK), 0);
    ASSERT_NE(p, nullptr);
    chain.push_back(p);
  }
  VDicomTree& t = this->tree;
  const pDICOMLINK bottom = chain.back();

  size_t i = 0;
  for (p = t.GetFirst(nullptr, FALSE); p; p = t.GetNext(p, FALSE), ++i)
    ASSERT_EQ(p, chain[i]) << "forward step " << i;
  // The loop also ends when GetNext returns null too early; only this count shows that the whole
  // chain was visited.
  EXPECT_EQ(i, kDepth);

  EXPECT_EQ(t.GetLast(nullptr, FALSE), bottom);
  i = kDepth;
  // The index is lowered before use, so bottom is compared with chain[999999], and a complete walk
  // ends with i at 0 after the root.
  for (p = bottom; p; p = t.GetPrev(p, FALSE)) ASSERT_EQ(p, chain[--i]) << "backward step " << i;
  EXPECT_EQ(i, 0u);

  // The root counts as level 0, so a million nodes put the deepest at 999999.
  EXPECT_EQ(t.GetLevel(bottom), kDepth - 1);
  EXPECT_EQ(t.GetRoot(bottom), chain.front());
  EXPECT_EQ(t.GetCount(nullptr, FALSE), kDepth);
  EXPECT_EQ(t.FindIndex(nullptr, FALSE, kDepth - 1), bottom);
  EXPECT_TRUE(t.Exists(bottom));
  EXPECT_EQ(t.Verify(), nullptr);

  // Goes from the deepest node up, so the node being deleted has no children left. The test k-- >
  // 0 compares before lowering, which lets the unsigned k reach 0 without wrapping. The root has
  // no parent to look at, hence the check on k.
  for (size_t k = chain.size(); k-- > 0;) {
    t.Delete(chain[k]);
    if (k) {
      ASSERT_EQ(chain[k - 1]->pChild, nullptr);
      ASSERT_EQ(chain[k - 1]->pLastChild, nullptr);
    }
  }
  EXPECT_EQ(t.pFirst, nullptr);
  EXPECT_EQ(t.pLast, nullptr);
}

// A fault written straight into the links of a sound tree, and the letter of the node that Verify
// must return for it.
struct VerifyCase {
  const char* what;
  std::function<void(VDicomTree&, NodeMap&)> breakIt;
  char expected;
};

// Tree order of the base tree: A B C D F E G.
TYPED_TEST(TreeTest, VerifyReportsTheFirstBadNode) {
  using T = VDicomTree;
  // The expected letter is not always the node that was altered. A wrong pParent in C is expected
  // at B, whose pChild points to C, and a wrong pPrev in F at D, the sibling before it. A wrong
  // pLastChild in A can show up only at F, the real end of the run.
  const VerifyCase cases[] = {
      {"pParent of a middle child", [](T&, NodeMap& n) { n['D']->pParent = n['B']; }, 'D'},
      {"pParent of a first child", [](T&, NodeMap& n) { n['C']->pParent = n['A']; }, 'B'},
      {"pParent of a top-level node", [](T&, NodeMap& n) { n['E']->pParent = n['A']; }, 'E'},
      {"pChild skips the first child", [](T&, NodeMap& n) { n['A']->pChild = n['D']; }, 'D'},
      {"pChild on a grandchild", [](T&, NodeMap& n) { n['A']->pChild = n['C']; }, 'A'},
      {"pChild lost", [](T&, NodeMap& n) { n['B']->pChild = nullptr; }, 'B'},
      {"pLastChild on a middle child", [](T&, NodeMap& n) { n['A']->pLastChild = n['D']; }, 'F'},
      {"pLastChild on a grandchild", [](T&, NodeMap& n) { n['A']->pLastChild = n['C']; }, 'A'},
      {"pLastChild lost", [](T&, NodeMap& n) { n['B']->pLastChild = nullptr; }, 'B'},
      {"pPrev of a first child", [](T&, NodeMap& n) { n['B']->pPrev = n['E']; }, 'B'},
      {"pPrev of a later child", [](T&, NodeMap& n) { n['F']->pPrev = n['B']; }, 'D'},
      {"pNext of a middle child lost", [](T&, NodeMap& n) { n['D']->pNext = nullptr; }, 'D'},
      {"pNext into another run", [](T&, NodeMap& n) { n['F']->pNext = n['G']; }, 'F'},
      {"pFirst on the second node", [](T& t, NodeMap& n) { t.pFirst = n['E']; }, 'E'},
      {"pFirst lost", [](T& t, NodeMap&) { t.pFirst = nullptr; }, 'G'},
      {"pLast on a middle node", [](T& t, NodeMap& n) { t.pLast = n['E']; }, 'G'},
      {"pLast lost", [](T& t, NodeMap&) { t.pLast = nullptr; }, 'G'},
      {"two faults: the earlier wins",
       [](T&, NodeMap& n) {
         // E is damaged first but comes after D in tree order, so the answer D shows that the
         // order of the tree decides, not that of the changes.
         n['E']->pParent = n['A'];
         n['D']->pParent = n['B'];
       },
       'D'},
      {"pNext cycle at top level", [](T&, NodeMap& n) { n['G']->pNext = n['A']; }, 'G'},
      {"pNext cycle in a run", [](T&, NodeMap& n) { n['D']->pNext = n['B']; }, 'D'},
      {"pNext cycle from the last child", [](T&, NodeMap& n) { n['F']->pNext = n['B']; }, 'F'},
      {"pNext on itself", [](T&, NodeMap& n) { n['D']->pNext = n['D']; }, 'D'},
      {"pNext cycle with matching pPrev",
       [](T&, NodeMap& n) {
         // Now pNext of D and pPrev of B agree with each other, so comparing neighbours alone
         // would not expose the loop. B is still A's first child, though, and may not have a
         // pPrev.
         n['D']->pNext = n['B'];
         n['B']->pPrev = n['D'];
       },
       'B'},
      {"pChild cycle to the root",
       [](T&, NodeMap& n) {
         // Descending from C leads back to A, so Verify has to stop at C instead of following the
         // children round for ever.
         n['C']->pChild = n['A'];
         n['C']->pLastChild = n['A'];
       },
       'C'},
  };
  Build(this->tree, "A(B(C)DF)EG", this->nodes);
  // The expected letters depend on this order, so the test stops here if the base tree is not as
  // assumed.
  ASSERT_EQ(Forward(this->tree, nullptr, FALSE), "ABCDFEG");
  ASSERT_EQ(this->tree.Verify(), nullptr);
  const Snapshot good = Snapshot::Take(this->tree, this->nodes);
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt(this->tree, this->nodes);
    // This has to remain a non-fatal check. An ASSERT would skip Restore and leave the fixture's
    // destructor to delete its way through broken, possibly circular links.
    EXPECT_EQ(NameOf(this->tree.Verify()), std::string(1, c.expected));
    // Undoes the fault so that the next row again starts from the sound tree with a single change.
    good.Restore(this->tree);
  }
  EXPECT_EQ(this->tree.Verify(), nullptr);
}

// Accounting of the library's tree nodes.

struct Record {
  V_INT32 kind;
  size_t size;
  // Holds its own copy of the text, so the entry stays usable after the accounting callback has
  // returned.
  std::u16string file;
};

std::map<const void*, Record> LiveRecords() {
  std::map<const void*, Record> out;
  // The lambda captures nothing so that it can be passed as a plain function pointer; the map
  // travels through the user argument instead. A record without a file name gets an empty string,
  // since building a u16string from null is not allowed.
  V_KrnAccountingForEach(
      [](const KRNACCOUNTRECORD* r, void* user) -> BOOL {
        static_cast<std::map<const void*, Record>*>(user)->emplace(
            r->pPointer, Record{r->nKind, r->nSize, r->pszFile ? std::u16string(r->pszFile) : std::u16string()});
        return TRUE;
      },
      &out);
  return out;
}

KRNACCOUNTSTATS Stats() {
  KRNACCOUNTSTATS s{};
  // Tells the library how large the caller's structure is, so it is set before the call.
  s.uStructSize = sizeof(s);
  // An ASSERT would not compile here, because the function returns a value.
  EXPECT_TRUE(V_KrnAccountingLive(&s));
  return s;
}

class TreeAccounting : public ::testing::Test {
 protected:
  // Remembers the earlier setting, so that TearDown can put it back for tests outside this
  // fixture.
  void SetUp() override { previous_ = V_KrnAccountingEnable(TRUE); }
  void TearDown() override {
    // Keeps a failure that a test armed but did not use up from reaching allocations made later.
    V_KrnFailAllocation(0);
    V_KrnAccountingEnable(previous_);
  }
  BOOL previous_ = FALSE;
};

TEST_F(TreeAccounting, AccountedNodesAreRecordedUnderTree) {
  // Blocks from elsewhere may already be live, so the test compares with this baseline rather than
  // expecting zero.
  const KRNACCOUNTSTATS before = Stats();
  VDicomTree t;
  VDicomTreeEx tx;
  pDICOMLINK a = t.Insert(nullptr, sizeof(Node), 1);
  pDICOMLINK b = t.Insert(a, 0, 1);
  pDICOMLINK x = tx.Insert(nullptr, sizeof(Node), 1);
  ASSERT_TRUE(a && b && x);

  auto records = LiveRecords();
  // The node requested with size 0 is expected at the size of DICOMLINK, the least a node can
  // occupy. The first pair spells out its type because the list's element type is deduced from it.
  for (auto [p, size] : {std::pair<pDICOMLINK, size_t>{a, sizeof(Node)}, {b, sizeof(DICOMLINK)}}) {
    auto it = records.find(p);
    ASSERT_NE(it, records.end());
    EXPECT_TRUE(it->second.kind == KRN_KIND_FAMILY1 || it->second.kind == KRN_KIND_FAMILY2);
    EXPECT_EQ(it->second.size, size);
    EXPECT_EQ(it->second.file, u".\\Common\\Tree.cpp");
  }
  // VDicomTreeEx allocates its nodes without an accounting record, which is the difference between
  // the two trees that this test establishes.
  EXPECT_EQ(records.count(x), 0u);

  t.Delete(b);
  t.Delete(a);
  tx.Delete(x);
  // LiveRecords returns a copy, so it must be fetched again after the deletions. The old pointers
  // serve only as keys from here on and are not followed.
  records = LiveRecords();
  EXPECT_EQ(records.count(a), 0u);
  EXPECT_EQ(records.count(b), 0u);

  const KRNACCOUNTSTATS after = Stats();
  // The two family counters are added up, just as either family kind was accepted above, so it
  // does not matter which of them the nodes were counted under.
  EXPECT_EQ(after.nLiveBlocks[1] + after.nLiveBlocks[2], before.nLiveBlocks[1] + before.nLiveBlocks[2]);
  EXPECT_EQ(after.nMismatches, before.nMismatches);
}

TEST_F(TreeAccounting, FailedAllocationLeavesTheTreeUnchanged) {
  VDicomTree t;
  NodeMap n;
  Build(t, "A(B(C)D)E", n);
  const Snapshot snap = Snapshot::Take(t, n);
  // Taken after Build, so the five nodes of the base tree belong to the baseline and only the
  // attempts below can move the counters.
  const KRNACCOUNTSTATS before = Stats();

  struct Try {
    char ref;
    V_UINT32 mode;
  };
  // Null with modes 4 and 5 is left out: InsertModes expects those to be refused anyway, so a null
  // result would say nothing about the allocation.
  const Try tries[] = {{'B', 0}, {'B', 1}, {'B', 2}, {'B', 3}, {'B', 4}, {'B', 5}, {0, 0}, {0, 1}, {0, 2}, {0, 3}};
  for (const Try& c : tries) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + (c.ref ? " with ref" : " without ref"));
    // Armed anew on each pass, since one failing insertion uses it up.
    V_KrnFailAllocation(1);
    EXPECT_EQ(t.Insert(c.ref ? n[c.ref] : nullptr, sizeof(Node), c.mode), nullptr);
    EXPECT_TRUE(Snapshot::Take(t, n) == snap);
  }
  const KRNACCOUNTSTATS after = Stats();
  // Ten attempts must add exactly ten failures, which shows that each of them got as far as
  // allocating.
  EXPECT_EQ(after.nFailedAllocations - before.nFailedAllocations, V_INT64(std::size(tries)));
  EXPECT_EQ(after.nLiveBlocks[1] + after.nLiveBlocks[2], before.nLiveBlocks[1] + before.nLiveBlocks[2]);
  EXPECT_EQ(Shape(t), "A(B(C)D)E");

  // The failure is spent: the next insertion works.
  pDICOMLINK p = t.Insert(n['B'], sizeof(Node), 4);
  // Not fatal, so that DeleteAll below still runs: this tree is a local one that no fixture cleans
  // up.
  EXPECT_NE(p, nullptr);
  if (p) t.Delete(p);
  DeleteAll(t);
}

}  // namespace
