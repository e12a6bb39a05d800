/*
 * Chooses the partition of each message and turns field values into the hash that some strategies
 * need. The config section selects a maker, and partitionerSet calls it once per topic, so
 * counters and generators are separate for each topic. A call passes from partitionerSet, which
 * finds the topic's entry and narrows the choice to reachable partitions if asked, to
 * messagePartitioner, which reuses an earlier choice where it can, and then to the strategy.
 * Strategies hold unguarded state and rely on the lock of the topic's entry.
 */
#include "keelson/outputs/kafka/partition.h"

#include <bit>
#include <cstring>
#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "keelson/logp/logp.h"

namespace keelson::outputs::kafka {

namespace {

std::mutex& globalRandMu() {
  static std::mutex mu;
  return mu;
}
std::mt19937_64& globalRand() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}
// The process-wide generator is shared by all topics, so each draw is made under its mutex.
std::uint64_t globalDraw() {
  std::lock_guard lock(globalRandMu());
  return globalRand()();
}

// The distribution includes both bounds, hence count - 1; count must be at least 1.
std::int32_t uniform(std::mt19937_64& r, std::int32_t count) {
  return static_cast<std::int32_t>(std::uniform_int_distribution<std::int32_t>(0, count - 1)(r));
}

// The minimum of 1 matters to the counters below, which start a new group when they equal this
// number.
struct groupConfig {
  int GroupEvents = 1;
  static constexpr auto Fields() {
    return std::tuple{base::Field("GroupEvents", &groupConfig::GroupEvents).Config("group_events").Validate("min=1")};
  }
};

struct hashConfig {
  std::vector<std::string> Hash;
  bool Random = true;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Hash", &hashConfig::Hash).Config("hash"),
                      base::Field("Random", &hashConfig::Random).Config("random")};
  }
};

struct reachableConfig {
  bool Reachable = false;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Reachable", &reachableConfig::Reachable).Config("reachable_only")};
  }
};

// Sends n messages in a row to one drawn partition, then draws again. The counter starts at n so
// that the first message already makes a draw.
partitionMaker makeRandom(int n) {
  return [n] {
    struct state {
      std::mt19937_64 r = newTopicRand();
      int counter;
      std::int32_t current = 0;
    };
    auto s = std::make_shared<state>(state{newTopicRand(), n, 0});
    return partitioner([s, n](message&, std::int32_t count) -> base::Result<std::int32_t> {
      if (s->counter == n) {
        s->counter = 0;
        s->current = uniform(s->r, count);
      }
      ++s->counter;
      return s->current;
    });
  };
}

partitionMaker makeRoundRobin(int n) {
  return [n] {
    struct state {
      int counter;
      // 64 bits wide, so stepping past a start value of 0x7fffffff can't overflow.
      std::int64_t current;
    };
    auto s = std::make_shared<state>(state{n, static_cast<std::int64_t>(globalDraw() & 0x7fffffff)});
    return partitioner([s, n](message&, std::int32_t count) -> base::Result<std::int32_t> {
      if (s->counter == n) {
        s->counter = 0;
        // With count 4, a group on partition 3 is followed by one on 0.
        if (++s->current >= count) s->current = 0;
      }
      ++s->counter;
      // A count that shrank since the last step leaves current beyond it.
      return static_cast<std::int32_t>(s->current % count);
    });
  };
}

// Clearing the top bit keeps the value in the non-negative int32 range: 0x80000005 with count 3
// becomes 5 % 3 = 2.
std::int32_t fromHash(std::uint32_t h, std::int32_t count) {
  return static_cast<std::int32_t>((h & 0x7fffffffu) % static_cast<std::uint32_t>(count));
}

partitionMaker makeHashPartitioner() {
  return [] {
    auto r = std::make_shared<std::mt19937_64>(newTopicRand());
    return partitioner([r](message& msg, std::int32_t count) -> base::Result<std::int32_t> {
      // No key means a random partition. A key that is present but empty is hashed: it leaves the
      // offset basis, which lands on partition 1 of 4.
      if (!msg.key) return uniform(*r, count);
      if (msg.hash == 0) {
        std::uint32_t h = kFNVOffset32;
        fnv1a(h, *msg.key);
        msg.hash = h;
      }
      return fromHash(msg.hash, count);
    });
  };
}

partitionMaker makeFieldsHashPartitioner(std::vector<std::string> fields, bool dropFail) {
  return [fields = std::move(fields), dropFail] {
    auto r = std::make_shared<std::mt19937_64>(newTopicRand());
    return partitioner([r, fields, dropFail](message& msg, std::int32_t count) -> base::Result<std::int32_t> {
      // Zero stands for "not hashed yet". A stored hash is reused on a retry, so the fields are
      // not read again and a random substitute stays the same.
      if (msg.hash == 0) {
        static const common::MapStr kNone(nullptr);
        const common::MapStr& values = msg.data ? msg.data->content.fields : kNone;
        std::uint32_t h = kFNVOffset32;
        base::Status st;
        // All fields feed one running hash, so their order in the config affects the partition.
        for (const auto& f : fields) {
          st = hashFieldValue(h, values, f);
          if (!st) break;
        }
        if (!st) {
          if (dropFail) {
            logp::L().Errorf("Hashing partition key failed: %+v", st.error());
            return base::Unexpected(st.error());
          }
          // The random substitute is stored as the hash, which spreads events lacking a usable
          // field over the partitions.
          msg.hash = static_cast<std::uint32_t>((*r)());
        } else {
          msg.hash = h;
        }
      }
      return fromHash(msg.hash, count);
    });
  };
}

// Hashes the bytes in little-endian order on every host, so the same number reaches the same
// partition whichever machine sends it.
template <class T>
void putLE(std::uint32_t& h, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
  fnv1a(h, std::string_view(b, sizeof(T)));
}

}  // namespace

std::mt19937_64 newTopicRand() { return std::mt19937_64{globalDraw()}; }

std::int32_t messagePartitioner::Partition(message& msg, std::int32_t count) {
  // A choice already made stands while the count is the one last used for this topic; a changed
  // count sends the message through the strategy again.
  if (count == partitions_ && msg.partition >= 0 && msg.partition < count) return msg.partition;
  auto p = p_(msg, count);
  if (!p) return 0;
  msg.partition = *p;
  partitions_ = count;
  return *p;
}

std::int32_t partitionerSet::Partition(std::string_view topic, message& msg, std::int32_t count,
                                       const std::function<bool(std::int32_t)>& available) {
  entry* e;
  {
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) {
      auto ne = std::make_unique<entry>();
      ne->p = std::make_unique<messagePartitioner>(strategy_.maker(), strategy_.reachable);
      it = topics_.emplace(std::string(topic), std::move(ne)).first;
    }
    // Entries are never removed and sit behind a unique_ptr, so this pointer stays valid once the
    // map's lock is released. A slow choice for one topic then doesn't hold up the others.
    e = it->second.get();
  }
  std::lock_guard lock(e->mu);
  if (!strategy_.reachable) return e->p->Partition(msg, count);
  // The availability callback is used only from here on, so it isn't called at all unless
  // reachable_only is set.
  std::vector<std::int32_t> up;
  for (std::int32_t i = 0; i < count; ++i) {
    if (available(i)) up.push_back(i);
  }
  if (up.empty() || static_cast<std::int32_t>(up.size()) == count) return e->p->Partition(msg, count);
  // Over the reachable ones the message's stored partition is an index into
  // their list.
  const std::int32_t n = static_cast<std::int32_t>(up.size());
  if (msg.partition >= count) msg.partition = -1;
  // With count 4 and partition 1 down, the list is {0, 2, 3} and a choice of 1 means partition 2.
  // A failing strategy gives index 0, the first reachable partition.
  return up[static_cast<std::size_t>(e->p->Partition(msg, n)) % up.size()];
}

base::Result<PartitionStrategy> initPartitionStrategy(const common::Config& section) {
  PartitionStrategy out;
  if (!section || section.GetFields().empty()) {
    out.maker = makeHashPartitioner();
    return out;
  }
  auto names = section.GetFields();
  if (names.size() > 1) return base::Unexpected(base::Error("Too many partitioners"));
  const std::string& name = names.front();
  auto child = section.Child(name, -1);
  if (!child) return base::Unexpected(child.error());
  common::Config sub = *child;
  if (name == "random" || name == "round_robin") {
    groupConfig g;
    if (auto st = sub.Unpack(&g); !st) return base::Unexpected(st.error());
    out.maker = name == "random" ? makeRandom(g.GroupEvents) : makeRoundRobin(g.GroupEvents);
  } else if (name == "hash") {
    hashConfig h;
    if (auto st = sub.Unpack(&h); !st) return base::Unexpected(st.error());
    // The flag is inverted: "random" set to false makes a hashing failure an error instead of a
    // random choice.
    out.maker = h.Hash.empty() ? makeHashPartitioner() : makeFieldsHashPartitioner(h.Hash, !h.Random);
  } else {
    return base::Unexpected(base::Error(base::Sprintf("unknown kafka partition mode %v", name)));
  }
  // The strategy's own settings are unpacked a second time for reachable_only, which is why the
  // flag sits beside them and works with every strategy.
  reachableConfig rc;
  if (auto st = sub.Unpack(&rc); !st) return base::Unexpected(st.error());
  out.reachable = rc.Reachable;
  return out;
}

// The hash changes only on success; a failing field leaves it as it was.
base::Status hashFieldValue(std::uint32_t& h, const common::MapStr& fields, std::string_view field) {
  auto v = fields.GetValue(field);
  if (!v) return base::Unexpected(v.error());
  auto unknown = [&] {
    return base::Unexpected(base::Error(base::Sprintf("can not hash key '%v' of unknown type", field)));
  };
  const base::Value& x = *v;
  switch (x.kind()) {
    case base::Kind::kTime:
      putLE(h, x.AsTime().unix_nanos);
      return {};
    case base::Kind::kString:
      fnv1a(h, x.AsString());
      return {};
    case base::Kind::kMap:
      fnv1a(h, common::MapStr(x.MapHandle()).String());
      return {};
    case base::Kind::kInt:
      putLE(h, x.AsInt());
      return {};
    case base::Kind::kUint:
      putLE(h, x.AsUint());
      return {};
    case base::Kind::kFloat:
      // Narrowed to float32 and hashed as text, so two doubles that round to the same float32
      // share a hash.
      fnv1a(h, base::FormatFloat32(static_cast<float>(x.AsFloat())));
      return {};
    case base::Kind::kBool:
      putLE(h, static_cast<std::uint8_t>(x.AsBool() ? 1 : 0));
      return {};
    case base::Kind::kList: {
      const auto& l = x.AsList();
      if (l.empty()) return unknown();
      // Works on a copy, because an element of an unsupported kind, such as a string, may turn up
      // after others have been hashed.
      std::uint32_t tmp = h;
      for (const auto& e : l) {
        if (auto* b = e.IfBool()) {
          putLE(tmp, static_cast<std::uint8_t>(*b ? 1 : 0));
        } else if (auto* i = e.IfInt()) {
          putLE(tmp, *i);
        } else if (auto* u = e.IfUint()) {
          putLE(tmp, *u);
        } else if (auto* f = e.IfFloat()) {
          // List elements use the raw 64 bits of the double, unlike a single float, so 1.5 and
          // [1.5] feed different bytes.
          putLE(tmp, std::bit_cast<std::uint64_t>(*f));
        } else {
          return unknown();
        }
      }
      h = tmp;
      return {};
    }
    case base::Kind::kObject:
      // A null object or one without a text form counts as an unknown type.
      if (auto t = x.AsObject() ? x.AsObject()->Text() : std::nullopt) {
        fnv1a(h, *t);
        return {};
      }
      return unknown();
    default:
      return unknown();
  }
}

}  // namespace keelson::outputs::kafka
