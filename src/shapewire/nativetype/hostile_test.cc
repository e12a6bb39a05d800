// Input a hostile sender or a damaged file may hold, and values nested
// deeper than any parser lets through: each ends in an error, with memory in
// proportion to the input and the stack untouched by the depth.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "shapewire/cborl/parser.h"
#include "shapewire/json/parser.h"
#include "shapewire/json/writer.h"
#include "shapewire/nativetype/fold.h"
#include "shapewire/nativetype/unfold.h"
#include "shapewire/ubjson/parser.h"
#include "shapewire/visitors/recorder.h"
#include "support/alloc_counter.h"

namespace shapewire::nativetype {
namespace {

std::string Repeat(std::string_view part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

template <class P>
std::string Unfolded(std::string_view in, base::Value& v) {
  Unfolder u;
  if (auto st = u.SetTarget(&v); !st) return "target: " + st.error().Text();
  P p(u);
  auto st = p.Parse(in);
  return st ? "" : st.error().Text();
}

TEST(Hostile, DocumentsEndInErrors) {
  using Parse = std::string (*)(std::string_view, base::Value&);
  struct Case {
    std::string what;
    Parse parse;
    std::string in;
    std::string want;  // "" for a document that unfolds
  };
  // 50 typed arrays of 2^20 nulls each in one array: 452 bytes that would
  // unfold into 52 million values.
  const std::string nulls = "[" + Repeat(std::string("[$Z#l\x00\x10\x00\x00", 9), 50) + "]";
  ASSERT_EQ(nulls.size(), 452u);
  const std::vector<Case> cases = {
      {"ubjson typed nulls in bulk", Unfolded<ubjson::Parser>, nulls, "length exceeds input at byte 6"},
      // Each container within the bound of its own, together past the budget
      // of a 142-byte document.
      {"ubjson typed trues side by side", Unfolded<ubjson::Parser>,
       "[" + Repeat(std::string("[$T#I\x40\x00", 7), 20) + "]", "length exceeds input at byte 20"},
      {"ubjson typed nulls within the budget", Unfolded<ubjson::Parser>, std::string("[$Z#i\x05", 6), ""},
      {"ubjson nested too deep", Unfolded<ubjson::Parser>, Repeat("[", 2001) + "]", "nesting too deep at byte 2000"},
      {"json nested too deep", Unfolded<json::Parser>, Repeat("[", 2001), "nesting too deep"},
      {"cbor nested too deep", Unfolded<cborl::Parser>, Repeat("\x81", 2001) + std::string(1, '\0'), "nesting too deep"},
  };
  for (const auto& c : cases) {
    base::Value v;
    std::string err;
    std::uint64_t bytes = 0;
    {
      bench::ByteCount count;
      err = c.parse(c.in, v);
      bytes = count.Bytes();
    }
    EXPECT_LT(bytes, 8u << 20) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(err, "") << c.what;
      continue;
    }
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.what << ": " << err;
  }
}

// Lists or maps nested depth levels, built in memory.
base::Value Nested(int depth, bool maps) {
  base::Value v(1);
  for (int i = 0; i < depth; ++i) {
    v = maps ? base::Value(base::ValueMap{{"k", std::move(v)}}) : base::Value(base::ValueList{std::move(v)});
  }
  return v;
}

// Takes a nested value apart from the top, so that no destructor recurses.
void Dismantle(base::Value v) {
  while (true) {
    base::Value next;
    if (auto* l = v.IfList(); l != nullptr && !l->empty()) {
      next = std::move(l->front());
    } else if (auto* m = v.IfMap(); m != nullptr && !m->empty()) {
      next = std::move(m->begin()->second);
    } else {
      return;
    }
    v = std::move(next);
  }
}

struct Tree {
  std::vector<Tree> children;
  static constexpr auto Fields() { return std::tuple{base::Field("Children", &Tree::children)}; }
};

Tree Chain(int depth) {
  Tree t;
  for (int i = 0; i < depth; ++i) {
    Tree up;
    up.children.push_back(std::move(t));
    t = std::move(up);
  }
  return t;
}

template <class V, class... Opts>
std::string Folded(const V& v, Opts... opts) {
  std::string out;
  StringSink sink(out);
  json::Visitor w(sink);
  auto it = NewIterator(w, opts...);
  if (!it) return "build: " + it.error().Text();
  auto st = it->Fold(v);
  return st ? "" : st.error().Text();
}

TEST(Hostile, DeepFoldsEndInErrors) {
  for (bool maps : {false, true}) {
    base::Value deep = Nested(100000, maps);
    EXPECT_EQ(Folded(deep), "nesting too deep") << maps;
    EXPECT_EQ(Folded(deep, GeneralValueRoute()), "nesting too deep") << maps;
    EXPECT_EQ(Folded(std::vector<base::Value>{deep}), "nesting too deep") << maps;
    Dismantle(std::move(deep));
    base::Value at_bound = Nested(static_cast<int>(kMaxFoldDepth), maps);
    EXPECT_EQ(Folded(at_bound), "") << maps;
    EXPECT_EQ(Folded(at_bound, GeneralValueRoute()), "") << maps;
    Dismantle(std::move(at_bound));
  }
  // A type that holds itself nests as deep as its data.
  EXPECT_EQ(Folded(Chain(5000)), "nesting too deep");
  // Each record is one level and so is its list of children.
  EXPECT_EQ(Folded(Chain(static_cast<int>(kMaxFoldDepth) / 2 - 1)), "");
  // A refused value leaves the iterator's depth as it was.
  visitors::ExtRecorder rec;
  auto it = NewIterator(rec);
  ASSERT_TRUE(it);
  base::Value deep = Nested(3000, false);
  EXPECT_FALSE(it->Fold(deep));
  Dismantle(std::move(deep));
  base::Value shallow = Nested(static_cast<int>(kMaxFoldDepth), true);
  EXPECT_TRUE(it->Fold(shallow));
  Dismantle(std::move(shallow));
}

}  // namespace
}  // namespace shapewire::nativetype
