/*
 * Packs a block into LZO1X instructions, searching hash chains for long matches. Compress drives
 * the work: findMatch moves the window on and leaves the match for the current byte in mlen and
 * moff, the main loop weighs it against literals or a match starting slightly later, and codeRun
 * followed by codeMatch writes the choice. swd owns the window and its chains, compressor the
 * input position, the last match and the counters; each points to the other, and both serve one
 * block only.
 */
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>

#include "base/error.h"
#include "keelson/outputs/kiv/compress/lzo/coding.h"
#include "keelson/outputs/kiv/compress/lzo/lzo.h"

namespace keelson::outputs::kiv::compress::lzo {
namespace {

using detail::kM1MaxOffset;
using detail::kM2MaxLen;
using detail::kM2MaxOffset;
using detail::kM3MaxLen;
using detail::kM3MaxOffset;
using detail::kM4MaxLen;
using detail::kM4MaxOffset;
using detail::kMXMaxOffset;

// Equal to kM4MaxOffset (0xBFFF), so the offset of any position still in the window can be coded.
constexpr std::uint32_t kN = 49151;      // window
constexpr std::uint32_t kF = 2048;       // look-ahead
constexpr std::uint32_t kB = kN + kF;    // ring
constexpr std::uint32_t kHSize = 16384;  // three-byte hash heads
// Ring slots end at 51198, so they fit 16 bits and never collide with this mark.
constexpr std::uint16_t kNil2 = 0xFFFF;
// Indexed by match length up to kM3MaxLen (33), the longest entry betterMatch reads.
constexpr int kBestOff = 34;

std::uint32_t CommonLength(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max) {
  std::uint32_t n = 0;
  while (std::endian::native == std::endian::little && n + 8 <= max) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    // In little-endian order the lowest set bit of the xor lies in the first differing byte: bit
    // 19 gives 19 >> 3 = 2 equal bytes.
    if (x != y) return n + static_cast<std::uint32_t>(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

// Bytes a run of n takes.
constexpr std::uint32_t RunBytes(std::uint32_t n) { return 1 + (n - 1) / 255; }

struct compressor;

// The sliding-window dictionary: a ring of the last N bytes plus F bytes of
// look-ahead, hash chains over three-byte prefixes and the newest position
// of every two-byte prefix.
struct swd {
  std::uint32_t SwdN = kN;
  std::uint32_t SwdF = kF;
  std::uint32_t SwdThreshold = 1;
  std::uint32_t MaxChain = 2048;
  std::uint32_t NiceLength = 2048;
  bool UseBestOff = false;
  std::uint32_t MLen = 0;
  std::uint32_t MOff = 0;
  std::uint32_t Look = 0;
  int BChar = 0;
  std::uint32_t BestOff[kBestOff] = {};
  compressor* c = nullptr;
  std::uint32_t mpos = 0;
  std::uint32_t bestPos[kBestOff] = {};
  // Ring slots that advance together in getbyte: ip receives the next input byte, bp is the
  // position to search, and rp lies kN behind bp and is about to leave. With a full look-ahead ip
  // and rp are the same slot, because kB is kN + kF.
  std::uint32_t ip = 0;
  std::uint32_t bp = 0;
  std::uint32_t rp = 0;
  std::uint32_t nodecount = 0;
  std::uint32_t firstrp = 0;
  // The ring followed by a copy of its first F bytes, so that a match can be
  // compared past the ring's end.
  std::uint8_t b[kB + kF] = {};
  std::uint16_t head3[kHSize] = {};
  // Live positions per chain. Links in succ3 are not cleared when a position leaves, so this count
  // is what bounds a walk.
  std::uint16_t llen3[kHSize] = {};
  std::uint16_t succ3[kB] = {};
  std::uint16_t best3[kB] = {};
  std::uint16_t head2[65536] = {};

  std::uint32_t HEAD3(std::uint32_t p) const {
    const std::uint32_t v = (((std::uint32_t{b[p]} << 5) ^ b[p + 1]) << 5) ^ b[p + 2];
    return ((v * 0x9F5F) >> 5) & (kHSize - 1);
  }
  std::uint32_t HEAD2(std::uint32_t p) const { return b[p] + 256u * b[p + 1]; }
  // With bp at 10, slot 4 is 6 back, and slot 51190 is 51199 - 51180 = 19 back across the ring's
  // end.
  std::uint32_t pos2off(std::uint32_t pos) const { return pos < bp ? bp - pos : kB - (pos - bp); }

  void init(compressor& comp);
  void getbyte();
  void removeNode(std::uint32_t node);
  void accept(std::uint32_t n);
  bool search2();
  void search(std::uint32_t node, std::uint32_t cnt);
  void findbest();
};

struct compressor {
  const std::uint8_t* in = nullptr;
  std::size_t n = 0;
  std::size_t ip = 0;  // next input byte to enter the window
  std::size_t bp = 0;  // the current byte
  std::uint32_t mlen = 0;
  std::uint32_t moff = 0;
  std::uint32_t look = 0;
  std::uint32_t lastmlen = 0;
  std::uint32_t lastmoff = 0;
  // Literals coded directly before the match now being written, set by codeRun; codeMatch needs it
  // to tell which short forms are allowed.
  std::size_t r1lit = 0;
  std::uint32_t r1mlen = 0;
  std::size_t textsize = 0;
  // Together with litBytes this must add up to the block's length, which Compress asserts at the
  // end.
  std::size_t matchBytes = 0;
  std::size_t litBytes = 0;
  std::size_t lazy = 0;
  std::size_t m1am = 0, m2m = 0, m1bm = 0, m3m = 0, m4m = 0;
  std::size_t lit1r = 0, lit2r = 0, lit3r = 0, r2lit = 0;
  std::uint8_t* out = nullptr;  // where this block's output starts
  swd* s = nullptr;

  void findMatch(std::uint32_t thislen, std::uint32_t skip);
  void betterMatch(std::uint32_t& len, std::uint32_t& off) const;
  std::uint8_t* codeMatch(std::uint8_t* op, std::uint32_t len, std::uint32_t off);
  std::uint8_t* codeRun(std::uint8_t* op, std::size_t ii, std::size_t lit, std::uint32_t len);
  std::uint8_t* storeRun(std::uint8_t* op, std::size_t ii, std::size_t t);
  static std::uint32_t lenOfCodedMatch(std::uint32_t len, std::uint32_t off, std::size_t lit);
};

void swd::init(compressor& comp) {
  c = &comp;
  SwdN = kN;
  SwdF = kF;
  SwdThreshold = 1;
  MaxChain = 2048;
  NiceLength = 2048;
  nodecount = kN;
  std::fill(std::begin(head2), std::end(head2), kNil2);
  ip = bp = firstrp = 0;
  Look = static_cast<std::uint32_t>(std::min<std::size_t>(c->n, kF));
  if (Look > 0) std::memcpy(b, c->in, Look);
  c->ip += Look;
  ip += Look;
  // This is slot 2048, kN behind slot 0 around the ring. The first kN removals only count
  // nodecount down, since nothing has been entered in those slots yet.
  rp = (firstrp + kB - nodecount) % kB;
  // HEAD3 reads three bytes even when fewer remain.
  if (Look < 3) std::memset(b + bp + Look, 0, 3);
}

void swd::getbyte() {
  std::uint8_t v = 0;
  if (c->ip < c->n) {
    v = c->in[c->ip++];
  } else if (Look > 0) {
    // Once the input is used up, zeros enter the window and the look-ahead shrinks instead.
    --Look;
  }
  b[ip] = v;
  if (ip < kF) b[kB + ip] = v;
  if (++ip == kB) ip = 0;
  if (++bp == kB) bp = 0;
  if (++rp == kB) rp = 0;
}

// The position leaving the window; nothing until the window first filled.
void swd::removeNode(std::uint32_t node) {
  if (nodecount > 0) {
    --nodecount;
    return;
  }
  // The key is computed from the bytes still in the ring, so this must run before getbyte
  // overwrites the slot. The leaving position is the oldest of its chain, and lowering the count
  // is enough to drop it.
  const std::uint32_t key = HEAD3(node);
  assert(llen3[key] > 0 && "assert: removeNode: chain empty");
  --llen3[key];
  const std::uint32_t key2 = HEAD2(node);
  // A newer position with the same two bytes may have taken the entry over; that one stays.
  if (head2[key2] == node) head2[key2] = kNil2;
}

// Enters n positions without searching them.
void swd::accept(std::uint32_t n) {
  for (; n > 0; --n) {
    removeNode(rp);
    const std::uint32_t key = HEAD3(bp);
    succ3[bp] = llen3[key] > 0 ? head3[key] : kNil2;
    head3[key] = static_cast<std::uint16_t>(bp);
    best3[bp] = static_cast<std::uint16_t>(kF + 1);
    ++llen3[key];
    head2[HEAD2(bp)] = static_cast<std::uint16_t>(bp);
    getbyte();
  }
}

bool swd::search2() {
  const std::uint16_t node = head2[HEAD2(bp)];
  // Without an earlier two-byte match there can be no longer one, so findbest then skips the chain
  // walk.
  if (node == kNil2) return false;
  if (bestPos[2] == 0) bestPos[2] = node + 1u;
  if (MLen < 2) {
    MLen = 2;
    mpos = node;
  }
  return true;
}

// Walks cnt positions of the chain from node, newest first; a later one
// must be strictly longer, so ties keep the nearer position.
void swd::search(std::uint32_t node, std::uint32_t cnt) {
  const std::uint8_t* const p1 = b + bp;
  std::uint32_t m = MLen;
  std::uint8_t last = p1[m - 1];
  for (; cnt > 0; --cnt, node = succ3[node]) {
    const std::uint8_t* const p2 = b + node;
    // A longer match must agree at bytes m - 1 and m, so testing these first rejects most
    // candidates cheaply. search2 has already raised m to at least 2.
    if (p2[m - 1] != last || p2[m] != p1[m] || p2[0] != p1[0] || p2[1] != p1[1]) continue;
    const std::uint32_t i = 2 + CommonLength(p1 + 2, p2 + 2, Look - 2);
    // The length can be below m, since bytes between the tested ones may differ. Entries hold slot
    // + 1, so 0 means none, and the first one stored is the nearest of those compared.
    if (i < kBestOff && bestPos[i] == 0) bestPos[i] = node + 1;
    if (i > m) {
      MLen = m = i;
      mpos = node;
      if (m == Look || m >= NiceLength || m > best3[node]) return;
      last = p1[m - 1];
    }
  }
}

void swd::findbest() {
  const std::uint32_t key = HEAD3(bp);
  // The old head is linked, and the old count taken, before bp becomes the head; otherwise the
  // search would meet bp itself.
  const std::uint32_t node = succ3[bp] = llen3[key] > 0 ? head3[key] : kNil2;
  std::uint32_t cnt = llen3[key]++;
  assert(llen3[key] <= kN + kF && "assert: findbest: chain too long");
  // A MaxChain of 0 leaves the walk bounded only by the chain's length.
  if (MaxChain > 0 && cnt > MaxChain) cnt = MaxChain;
  head3[key] = static_cast<std::uint16_t>(bp);
  BChar = b[bp];
  const std::uint32_t len = MLen;
  if (MLen >= Look) {
    // Tells findMatch that the input has ended.
    if (Look == 0) BChar = -1;
    MOff = 0;
    best3[bp] = static_cast<std::uint16_t>(kF + 1);
  } else {
    if (search2() && Look >= 3) search(node, cnt);
    if (MLen > len) MOff = pos2off(mpos);
    if (UseBestOff) {
      for (int i = 2; i < kBestOff; ++i) BestOff[i] = bestPos[i] > 0 ? pos2off(bestPos[i] - 1) : 0;
    }
  }
  removeNode(rp);
  // Entered only after search2 has read the previous position for these two bytes.
  head2[HEAD2(bp)] = static_cast<std::uint16_t>(bp);
}

void compressor::findMatch(std::uint32_t thislen, std::uint32_t skip) {
  if (skip > 0) {
    assert(thislen >= skip && "assert: findMatch: skip too long");
    // The window already stands skip positions past the start of the match. For a match of 10 with
    // ahead = 2, skip is 3: 7 positions are entered unsearched and the next one is searched.
    s->accept(thislen - skip);
    textsize += thislen - skip + 1;
  } else {
    assert(thislen <= 1 && "assert: findMatch: invalid length");
    textsize += thislen;
  }
  s->MLen = 1;
  s->MOff = 0;
  std::fill(std::begin(s->bestPos), std::end(s->bestPos), 0);
  s->findbest();
  mlen = s->MLen;
  moff = s->MOff;
  s->getbyte();
  if (s->BChar < 0) {
    look = 0;
    mlen = 0;
  } else {
    // getbyte has already moved the window one past the searched position, so that byte is added
    // back. For a block of 5, Look drops to 4, look is 5 and bp is 0.
    look = s->Look + 1;
  }
  bp = ip - look;
  assert(bp <= n && "assert: compress: invalid bp");
}

// A nearer offset that codes in fewer bytes at the cost of one match byte.
void compressor::betterMatch(std::uint32_t& len, std::uint32_t& off) const {
  if (len <= 3 || off <= kM2MaxOffset) return;
  const std::uint32_t* const best = s->BestOff;
  // A match of 9 at offset 5000 takes three bytes; 8 at offset 1000 fits an M2 of two.
  if (len <= kM2MaxLen + 1 && best[len - 1] > 0 && best[len - 1] <= kM2MaxOffset) {
    len -= 1;
    off = best[len];
  } else if (off > kM3MaxOffset && len == kM4MaxLen + 1 && best[kM2MaxLen] > 0 &&
             best[kM2MaxLen] <= kM2MaxOffset) {
    // A far match of 10 needs a fourth byte for its length. Giving up two match bytes brings it
    // down to an M2.
    len = kM2MaxLen;
    off = best[len];
  } else if (off > kM3MaxOffset && len >= kM4MaxLen + 1 && len <= kM3MaxLen + 1 && best[len - 1] > 0 &&
             best[len - 1] <= kM3MaxOffset) {
    // A far match of 10 to 34 takes four bytes as an M4, and one byte shorter it is a three-byte
    // M3.
    len -= 1;
    off = best[len];
  }
}

// Bytes codeMatch will write, or 0 if the match has no coding after lit literals. The order of the
// tests must stay the same as in codeMatch.
std::uint32_t compressor::lenOfCodedMatch(std::uint32_t len, std::uint32_t off, std::size_t lit) {
  if (len < 2) return 0;
  if (len == 2) return off <= kM1MaxOffset && lit > 0 && lit < 4 ? 2 : 0;
  if (len <= kM2MaxLen && off <= kM2MaxOffset) return 2;
  if (len == 3 && off <= kMXMaxOffset && lit >= 4) return 2;
  // A length of 300 leaves 267 beyond 33, which takes two run bytes, so five in total.
  if (off <= kM3MaxOffset) return len <= kM3MaxLen ? 3 : 3 + RunBytes(len - kM3MaxLen);
  if (off > kM4MaxOffset) return 0;
  return len <= kM4MaxLen ? 3 : 3 + RunBytes(len - kM4MaxLen);
}

std::uint8_t* compressor::codeMatch(std::uint8_t* op, std::uint32_t len, std::uint32_t off) {
  assert(len >= 2 && off >= 1 && off <= kM4MaxOffset && "assert: codeMatch: invalid match");
  if (len == 2) {
    assert(off <= kM1MaxOffset && r1lit > 0 && r1lit < 4 && "assert: codeMatch: invalid M1");
    const std::uint32_t o = off - 1;
    *op++ = static_cast<std::uint8_t>((o & 3) << 2);
    *op++ = static_cast<std::uint8_t>(o >> 2);
    ++m1am;
  } else if (len <= kM2MaxLen && off <= kM2MaxOffset) {
    op = detail::PutM2(op, len, off);
    ++m2m;
  } else if (len == 3 && off <= kMXMaxOffset && r1lit >= 4) {
    // Offsets up to 2048 were taken by M2 if the length is 3, so 2049 to 3072 are stored here as 0
    // to 1023.
    const std::uint32_t o = off - 1 - kM2MaxOffset;
    *op++ = static_cast<std::uint8_t>((o & 3) << 2);
    *op++ = static_cast<std::uint8_t>(o >> 2);
    ++m1bm;
  } else if (off <= kM3MaxOffset) {
    op = detail::PutM3(op, len, off);
    ++m3m;
  } else {
    op = detail::PutM4(op, len, off);
    ++m4m;
  }
  lastmlen = len;
  lastmoff = off;
  matchBytes += len;
  return op;
}

std::uint8_t* compressor::storeRun(std::uint8_t* op, std::size_t ii, std::size_t t) {
  const bool first = op == out;
  if (first && t <= detail::kFirstRunMax) {
    ++r2lit;
  } else if (t <= 3) {
    ++lit1r;
  } else if (t <= 18) {
    ++lit2r;
  } else {
    ++lit3r;
  }
  litBytes += t;
  return detail::StoreRun(op, first, in + ii, t);
}

std::uint8_t* compressor::codeRun(std::uint8_t* op, std::size_t ii, std::size_t lit, std::uint32_t len) {
  if (lit > 0) {
    // The run must be written before its match: runs of one to three are put into the bytes of the
    // match before it.
    op = storeRun(op, ii, lit);
    r1mlen = len;
    r1lit = lit;
  } else {
    r1mlen = 0;
    r1lit = 0;
  }
  return op;
}

// How much longer a later match must be to pay for coding `ahead` more
// bytes as literals (or as a cut M1).
long minGain(std::size_t ahead, std::size_t lit1, std::size_t lit2, long l1, long l2, long l3) {
  // The result is in match bytes. One byte ahead, literals going from 3 to 4, and a code growing
  // from two to three bytes give 1 + 2 + 2 = 5, so the later match must be at least 5 longer.
  long gain = static_cast<long>(ahead);
  if (lit1 <= 3) {
    gain += lit2 <= 3 ? 0 : 2;
  } else if (lit1 <= 18) {
    gain += lit2 <= 18 ? 0 : 1;
  }
  gain += (l2 - l1) * 2;
  // If the skipped bytes can be coded as a short match, what that saves over literals lowers the
  // demand.
  if (l3 > 0) gain -= (static_cast<long>(ahead) - l3) * 2;
  return gain < 0 ? 0 : gain;
}

std::uint8_t* Compress(const std::uint8_t* in, std::size_t n, std::uint8_t* out, parms p) {
  // Only a negative value selects the default; 0 turns lazy matching off.
  if (p.TryLazy < 0) p.TryLazy = 1;
  if (p.MaxChain == 0) p.MaxChain = 2048;
  if (p.MaxLazy == 0) p.MaxLazy = 32;
  if (p.GoodLen == 0) p.GoodLen = 32;
  if (p.NiceLen == 0) p.NiceLen = kF;

  // About 455 KB of tables, starting zeroed, so that every chain is empty.
  auto dict = std::make_unique<swd>();
  compressor c;
  c.in = in;
  c.n = n;
  c.out = out;
  c.s = dict.get();
  swd& s = *dict;
  s.init(c);
  // Set after init, which resets both search limits to its own defaults.
  s.MaxChain = p.MaxChain;
  if (p.NiceLen > 0) s.NiceLength = p.NiceLen;
  s.UseBestOff = (p.Flags & 1) != 0;

  std::uint8_t* op = out;
  std::size_t lit = 0;
  std::size_t ii = 0;
  c.findMatch(0, 0);
  while (c.look > 0) {
    std::uint32_t len = c.mlen;
    std::uint32_t off = c.moff;
    // A new literal run starts at the current byte; until it is written, ii + lit stays equal to
    // bp.
    if (lit == 0) ii = c.bp;
    assert(ii + lit == c.bp && "assert: compress: invalid bp");

    const bool empty = op == out;
    // Falls back to a literal when the match cannot be coded or gains nothing: length 2 needs a
    // near offset and one to three literals after an earlier match, the output must open with
    // literals, and a far match of 3 after four or more literals would itself take three bytes.
    if (len < 2 || (len == 2 && (off > kM1MaxOffset || lit == 0 || lit >= 4 || empty)) || (empty && lit == 0) ||
        (len == 3 && off > kMXMaxOffset && lit >= 4)) {
      s.MaxChain = p.MaxChain;
      c.findMatch(1, 0);
      ++lit;
      continue;
    }
    if (s.UseBestOff) c.betterMatch(len, off);

    std::uint32_t ahead = 0;
    long l1 = 0;
    long maxahead = 0;
    if (p.TryLazy > 0 && len < p.MaxLazy) {
      l1 = compressor::lenOfCodedMatch(len, off, lit);
      assert(l1 > 0 && "assert: compress: match cannot be coded");
      // Looking ahead stays below the size of the code: a two-byte code allows one step, whatever
      // TryLazy says.
      maxahead = std::min<long>(p.TryLazy, l1 - 1);
    }
    bool taken = false;
    while (ahead < maxahead && c.look > len) {
      // A match that is already good enough gets only a quarter of the chain length for finding a
      // better one.
      s.MaxChain = len >= p.GoodLen ? p.MaxChain >> 2 : p.MaxChain;
      c.findMatch(1, 0);
      ++ahead;
      // Equal length is still worth weighing if the later match is nearer, as it may have a
      // shorter code.
      if (c.mlen < len || (c.mlen == len && c.moff >= off)) continue;
      // The later match stays bettered when it is taken: the next round
      // codes what this one judged.
      if (s.UseBestOff) c.betterMatch(c.mlen, c.moff);
      const long l2 = compressor::lenOfCodedMatch(c.mlen, c.moff, lit + ahead);
      if (l2 == 0) continue;
      const long l3 = op == out ? 0 : compressor::lenOfCodedMatch(ahead, off, lit);
      const long gain = minGain(ahead, lit, lit + ahead, l1, l2, l3);
      if (static_cast<long>(c.mlen) >= static_cast<long>(len) + gain) {
        ++c.lazy;
        if (l3 > 0) {
          // The first bytes of the earlier match are kept as a match of length ahead, so no
          // literals remain before the later one.
          op = c.codeRun(op, ii, lit, ahead);
          lit = 0;
          op = c.codeMatch(op, ahead, off);
        } else {
          lit += ahead;
        }
        taken = true;
        break;
      }
    }
    // The later match is already in mlen and moff, so the next round starts from it without
    // another search.
    if (taken) continue;

    op = c.codeRun(op, ii, lit, len);
    lit = 0;
    op = c.codeMatch(op, len, off);
    // Undoes the quartered limit the lookahead may have left.
    s.MaxChain = p.MaxChain;
    c.findMatch(len, 1 + ahead);
  }
  // Literals after the last match. An empty block skips the loop as well and yields the end marker
  // alone.
  if (lit > 0) op = c.storeRun(op, ii, lit);
  assert(c.litBytes + c.matchBytes == n && "assert: compress: bytes lost");
  return detail::PutEnd(op);
}

}  // namespace

// Appends to out. block must not view out's own storage, which the resize may move.
void compress999(std::string_view block, std::string& out, const parms& p) {
  const std::size_t n = block.size();
  // Checked before out is touched, so a refused block leaves it unchanged.
  if (n >= std::numeric_limits<std::uint32_t>::max()) {
    throw base::ProgrammingError("lzo: block of 4 GiB or more");
  }
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + detail::MaxCompressedSize(n), [&](char* buf, std::size_t) {
    std::uint8_t* const begin = reinterpret_cast<std::uint8_t*>(buf) + start;
    // The length is counted from buf rather than begin, which keeps what out held before.
    return static_cast<std::size_t>(Compress(in, n, begin, p) - reinterpret_cast<std::uint8_t*>(buf));
  });
}

std::string compress999(std::string_view block, const parms& p) {
  std::string out;
  compress999(block, out, p);
  return out;
}

}  // namespace keelson::outputs::kiv::compress::lzo
