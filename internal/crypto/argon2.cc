#include "internal/crypto/argon2.h"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/crypto/argon2_compress.h"
#include "internal/port/memory.h"

namespace vault {
namespace {

constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kType = 2;    // Argon2id
constexpr uint32_t kSlices = 4;  // segments per lane in each pass
constexpr size_t kBlockBytes = sizeof(Argon2Block);
constexpr size_t kPrehashBytes = 64;
static_assert(kBlockBytes == 1024);
static_assert(kArgon2TagSize >= crypto_generichash_BYTES_MIN &&
              kArgon2TagSize <= crypto_generichash_BYTES_MAX);

void storeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void blockFromBytes(Argon2Block* b, const uint8_t* p) {
  for (size_t i = 0; i < kArgon2BlockWords; ++i) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = w << 8 | p[8 * i + k];
    b->v[i] = w;
  }
}

void blockToBytes(uint8_t* p, const Argon2Block& b) {
  for (size_t i = 0; i < kArgon2BlockWords; ++i) {
    for (int k = 0; k < 8; ++k)
      p[8 * i + k] = static_cast<uint8_t>(b.v[i] >> (8 * k));
  }
}

// ---- The BLAKE2b-based hashes ----

// H0: BLAKE2b-512 over the parameters and every input, each input preceded
// by its length.
void prehash(const Argon2Input& in, uint8_t out[kPrehashBytes]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kPrehashBytes);
  auto word = [&st](uint32_t v) {
    uint8_t b[4];
    storeLe32(b, v);
    crypto_generichash_update(&st, b, sizeof b);
  };
  auto field = [&](std::string_view s) {
    word(static_cast<uint32_t>(s.size()));
    if (!s.empty()) {
      crypto_generichash_update(
          &st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    }
  };
  for (uint32_t v : {in.lanes, uint32_t{kArgon2TagSize}, in.memKiB, in.time,
                     kVersion, kType}) {
    word(v);
  }
  field(in.password);
  field(in.salt);
  field(in.secret);
  field(in.ad);
  crypto_generichash_final(&st, out, kPrehashBytes);
  sodium_memzero(&st, sizeof st);
}

// H': BLAKE2b stretched to outLen bytes over LE32(outLen) || in. Beyond 64
// bytes it chains 64-byte hashes and keeps the first half of each, and all
// of the last.
void hashLong(uint8_t* out, uint32_t outLen, const uint8_t* in, size_t inLen) {
  uint8_t len[4];
  storeLe32(len, outLen);
  crypto_generichash_state st;
  uint8_t v[kPrehashBytes];
  uint8_t w[kPrehashBytes];
  const size_t first = std::min<size_t>(outLen, kPrehashBytes);
  crypto_generichash_init(&st, nullptr, 0, first);
  crypto_generichash_update(&st, len, sizeof len);
  crypto_generichash_update(&st, in, inLen);
  crypto_generichash_final(&st, v, first);
  sodium_memzero(&st, sizeof st);
  if (outLen <= kPrehashBytes) {
    std::memcpy(out, v, outLen);
    sodium_memzero(v, sizeof v);
    return;
  }
  constexpr size_t kHalf = kPrehashBytes / 2;
  std::memcpy(out, v, kHalf);
  size_t done = kHalf;
  while (outLen - done > kPrehashBytes) {
    crypto_generichash(w, sizeof w, v, sizeof v, nullptr, 0);
    std::memcpy(v, w, sizeof v);
    std::memcpy(out + done, v, kHalf);
    done += kHalf;
  }
  crypto_generichash(out + done, outLen - done, v, sizeof v, nullptr, 0);
  sodium_memzero(v, sizeof v);
  sodium_memzero(w, sizeof w);
}

// ---- The work area ----

// The block array is the one large buffer, and it holds material derived
// from the password. It lives in its own mapping so that huge pages can be
// asked for (fewer TLB misses over a randomly read array), so that it stays
// out of core dumps, and so that it goes back to the system as a whole.
class WorkArea {
 public:
  explicit WorkArea(uint64_t blocks) {
    if (blocks > SIZE_MAX / kBlockBytes) return;
    const size_t bytes = blocks * kBlockBytes;
    void* p = MapPrivatePages(bytes);
    if (p == nullptr) return;
    blocks_ = static_cast<Argon2Block*>(p);
    bytes_ = bytes;
  }
  // The filling threads wipe what they wrote before this runs.
  ~WorkArea() {
    if (blocks_ != nullptr) UnmapPrivatePages(blocks_, bytes_);
  }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;

  Argon2Block* blocks() const { return blocks_; }

 private:
  Argon2Block* blocks_ = nullptr;
  size_t bytes_ = 0;
};

// ---- Filling the memory ----

struct Memory {
  Argon2Block* blocks;
  uint32_t passes;
  uint32_t lanes;
  uint32_t segmentLength;
  uint32_t laneLength;  // kSlices segments
  Argon2CompressFn compress;

  Argon2Block& at(uint32_t lane, uint64_t index) const {
    return blocks[uint64_t{lane} * laneLength + index];
  }
  uint64_t total() const { return uint64_t{lanes} * laneLength; }
};

struct Position {
  uint32_t pass;
  uint32_t slice;
  uint32_t lane;
};

// The first two blocks of a lane come straight from H0.
void initLane(const Memory& m, uint32_t lane, const uint8_t h0[kPrehashBytes]) {
  uint8_t seed[kPrehashBytes + 8];
  uint8_t bytes[kBlockBytes];
  std::memcpy(seed, h0, kPrehashBytes);
  storeLe32(seed + kPrehashBytes + 4, lane);
  for (uint32_t col = 0; col < 2; ++col) {
    storeLe32(seed + kPrehashBytes, col);
    hashLong(bytes, kBlockBytes, seed, sizeof seed);
    blockFromBytes(&m.at(lane, col), bytes);
  }
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(bytes, sizeof bytes);
}

// The index, within the lane it chose, of the block that the 32-bit value
// j1 picks for the block at `index` of the segment `at`. The candidates are
// written blocks that no other thread can be writing now: in the own lane
// everything but the previous block, in another lane only its finished
// segments, less their last block when `index` is 0. Squaring j1 makes the
// recent end of that range more likely.
uint64_t referenceIndex(const Memory& m, const Position& at, uint32_t index,
                        uint32_t j1, bool sameLane) {
  const uint64_t finished = at.pass == 0
                                ? uint64_t{at.slice} * m.segmentLength
                                : uint64_t{m.laneLength} - m.segmentLength;
  const uint64_t area =
      sameLane ? finished + index - 1 : finished - (index == 0 ? 1 : 0);
  const uint64_t x = (uint64_t{j1} * j1) >> 32;
  const uint64_t y = (area * x) >> 32;
  const uint64_t relative = area - 1 - y;
  // After the first pass the candidates begin at the segment after this one.
  const uint64_t start = at.pass == 0 || at.slice == kSlices - 1
                             ? 0
                             : uint64_t{at.slice + 1} * m.segmentLength;
  // Both are below the lane length, so this is their sum modulo the lane
  // length without a division on the path of every block.
  const uint64_t picked = start + relative;
  return picked < m.laneLength ? picked : picked - m.laneLength;
}

// The pseudo-random values of the first half of the first pass come from a
// counter run through G twice, not from the data (Argon2id's side-channel
// resistant half).
class AddressStream {
 public:
  AddressStream(const Memory& m, const Position& at) : compress_(m.compress) {
    const uint64_t words[] = {at.pass,   at.lane,  at.slice,
                              m.total(), m.passes, kType};
    std::copy(std::begin(words), std::end(words), input_.v);
  }
  // The value for the block at `index` of the segment; indexes rise by one
  // from the first call.
  uint64_t at(uint32_t index) {
    if (index % kArgon2BlockWords == 0 || !started_) refill();
    return addresses_.v[index % kArgon2BlockWords];
  }

 private:
  void refill() {
    started_ = true;
    ++input_.v[6];  // the counter, which starts at 1
    Argon2Block once;
    compress_(&once, zero_, input_, Argon2Store::kOverwrite);
    compress_(&addresses_, zero_, once, Argon2Store::kOverwrite);
  }

  Argon2CompressFn compress_;
  bool started_ = false;
  Argon2Block zero_{};
  Argon2Block input_{};
  Argon2Block addresses_{};
};

void prefetch(const Argon2Block* b) {
  const auto* p = reinterpret_cast<const char*>(b);
  for (size_t line = 0; line < sizeof(Argon2Block); line += 64) {
    __builtin_prefetch(p + line);
  }
}

// One lane's way through its segment of a slice, a block per step. Each
// step ends by choosing the next block's reference and asking the cache for
// it, so that a thread stepping two lanes in turn has that block arrive
// while it computes the other lane's.
class SegmentWalk {
 public:
  SegmentWalk(const Memory& m, const Position& at)
      : m_(m),
        at_(at),
        store_(at.pass == 0 ? Argon2Store::kOverwrite : Argon2Store::kXor),
        // The first pass's first two blocks of each lane come from H0.
        i_(at.pass == 0 && at.slice == 0 ? 2 : 0),
        cur_(uint64_t{at.slice} * m.segmentLength + i_),
        prev_(cur_ == 0 ? m.laneLength - 1 : cur_ - 1) {
    if (at.pass == 0 && at.slice < kSlices / 2) stream_.emplace(m, at);
    if (!done()) ref_ = reference();
  }

  bool done() const { return i_ >= m_.segmentLength; }

  void step() {
    m_.compress(&m_.at(at_.lane, cur_), m_.at(at_.lane, prev_), *ref_, store_);
    prev_ = cur_++;
    if (++i_ < m_.segmentLength) ref_ = reference();
  }

 private:
  const Argon2Block* reference() {
    const uint64_t rand =
        stream_ ? stream_->at(i_) : m_.at(at_.lane, prev_).v[0];
    // The first slice of the first pass has nothing finished in other lanes.
    const uint32_t lane = at_.pass == 0 && at_.slice == 0
                              ? at_.lane
                              : static_cast<uint32_t>(rand >> 32) % m_.lanes;
    const Argon2Block* ref =
        &m_.at(lane, referenceIndex(m_, at_, i_, static_cast<uint32_t>(rand),
                                    lane == at_.lane));
    prefetch(ref);
    return ref;
  }

  const Memory& m_;
  const Position at_;
  const Argon2Store store_;
  uint32_t i_;
  uint64_t cur_;
  uint64_t prev_;
  const Argon2Block* ref_ = nullptr;
  std::optional<AddressStream> stream_;
};

// Fills one slice's segments of the lanes first, first + step, ..., two
// lanes at a time in turn, so that each one's memory reads overlap the
// other's computing.
void fillSlice(const Memory& m, uint32_t pass, uint32_t slice, uint32_t first,
               uint32_t step) {
  for (uint32_t lane = first; lane < m.lanes; lane += 2 * step) {
    SegmentWalk a(m, {pass, slice, lane});
    if (lane + step >= m.lanes) {
      while (!a.done()) a.step();
      continue;
    }
    SegmentWalk b(m, {pass, slice, lane + step});
    while (!a.done()) {
      a.step();
      b.step();
    }
  }
}

// ---- Threads ----

// Where the crew meets after each slice. Not std::barrier: where there are
// no futexes (mingw-w64's libstdc++ on Windows) its waiting can miss a
// wake-up and hang for good; a mutex and a condition variable cannot.
class Meeting {
 public:
  explicit Meeting(uint32_t expected) : expected_(expected) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t round = round_;
    if (++arrived_ >= expected_) {
      nextRound();
      return;
    }
    cv_.wait(lock, [&] { return round_ != round; });
  }
  // Arrives for a member that will not come: this and every later round
  // wait for one fewer.
  void arriveAndDrop() {
    std::lock_guard<std::mutex> lock(mu_);
    --expected_;
    if (arrived_ > 0 && arrived_ >= expected_) nextRound();
  }

 private:
  void nextRound() {
    arrived_ = 0;
    ++round_;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t expected_;
  uint32_t arrived_ = 0;
  uint64_t round_ = 0;
};

// The threads that fill the lanes: started once, each owning every
// threads-th lane, meeting at a barrier after each slice since a slice reads
// the segments the other lanes finished in earlier slices.
struct Crew {
  const Memory& memory;
  const uint8_t* h0;
  Meeting sync;
  uint32_t threads = 0;  // how many really run; set before the first meeting
};

// The compression and the walks keep copies of the blocks they mix in their
// stack frames, which lie below work()'s and stay in the thread's stack
// (glibc keeps thread stacks for reuse). Overwrites that part of the stack;
// the filling needs well under this much.
[[gnu::noinline]] void scrubStack() {
  unsigned char area[32 * 1024];
  sodium_memzero(area, sizeof area);
}

void work(Crew& crew, uint32_t self) {
  crew.sync.arriveAndWait();
  const Memory& m = crew.memory;
  const uint32_t step = crew.threads;
  for (uint32_t lane = self; lane < m.lanes; lane += step) {
    initLane(m, lane, crew.h0);
  }
  for (uint32_t pass = 0; pass < m.passes; ++pass) {
    for (uint32_t slice = 0; slice < kSlices; ++slice) {
      fillSlice(m, pass, slice, self, step);
      crew.sync.arriveAndWait();
    }
  }
  // Everything is written; the tag needs only each lane's last block.
  for (uint32_t lane = self; lane < m.lanes; lane += step) {
    sodium_memzero(&m.at(lane, 0), (m.laneLength - 1) * kBlockBytes);
  }
  scrubStack();
}

struct ThreadStart {
  Crew* crew;
  uint32_t self;
};

void* threadMain(void* arg) {
  const auto* start = static_cast<const ThreadStart*>(arg);
  work(*start->crew, start->self);
  return nullptr;
}

// Starts up to wanted - 1 helpers for the calling thread, which works as
// thread 0. Threads change only the speed, so a helper that cannot be
// started leaves its lanes to the others instead of failing the hash.
class Helpers {
 public:
  Helpers(Crew& crew, uint32_t wanted) : starts_(wanted) {
    uint32_t running = 1;
    for (; running < wanted; ++running) {
      starts_[running] = {&crew, running};
      pthread_t id;
      if (::pthread_create(&id, nullptr, threadMain, &starts_[running]) != 0) {
        break;
      }
      ids_.push_back(id);
    }
    crew.threads = running;
    for (uint32_t k = running; k < wanted; ++k) crew.sync.arriveAndDrop();
  }
  ~Helpers() {
    for (pthread_t id : ids_) ::pthread_join(id, nullptr);
  }
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

 private:
  std::vector<ThreadStart> starts_;
  std::vector<pthread_t> ids_;
};

Argon2CompressFn compressFor(Argon2Isa isa) {
  switch (isa) {
#if defined(__x86_64__)
    case Argon2Isa::kAvx2:
      return argon2CompressAvx2;
    case Argon2Isa::kAvx512:
      return argon2CompressAvx512;
#endif
    default:
      return argon2CompressPortable;
  }
}

// The tag: H' over the XOR of every lane's last block.
SecretBytes finalTag(const Memory& m) {
  Argon2Block c = m.at(0, m.laneLength - 1);
  for (uint32_t lane = 1; lane < m.lanes; ++lane) {
    const Argon2Block& last = m.at(lane, m.laneLength - 1);
    for (size_t i = 0; i < kArgon2BlockWords; ++i) c.v[i] ^= last.v[i];
  }
  uint8_t bytes[kBlockBytes];
  blockToBytes(bytes, c);
  SecretBytes tag(kArgon2TagSize);
  hashLong(tag.data(), kArgon2TagSize, bytes, sizeof bytes);
  sodium_memzero(&c, sizeof c);
  sodium_memzero(bytes, sizeof bytes);
  return tag;
}

}  // namespace

bool argon2CpuHas(Argon2Isa isa) {
  switch (isa) {
    case Argon2Isa::kPortable:
      return true;
#if defined(__x86_64__)
    case Argon2Isa::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case Argon2Isa::kAvx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

Argon2Isa argon2BestIsa() {
  static const Argon2Isa best = [] {
    for (Argon2Isa isa : {Argon2Isa::kAvx512, Argon2Isa::kAvx2}) {
      if (argon2CpuHas(isa)) return isa;
    }
    return Argon2Isa::kPortable;
  }();
  return best;
}

uint32_t argon2Threads(uint32_t lanes) {
  return std::min<uint32_t>(std::max<uint32_t>(lanes, 1), OnlineProcessors());
}

Result<SecretBytes> argon2idHash(const Argon2Input& in, Argon2Isa isa,
                                 uint32_t threads) {
  // BLAKE2b is libsodium's; sodium_init is idempotent and thread-safe.
  if (sodium_init() < 0) return Errorf("argon2id: cannot initialise libsodium");
  const uint32_t segment = in.memKiB / (kSlices * in.lanes);
  WorkArea area(uint64_t{in.lanes} * kSlices * segment);
  if (area.blocks() == nullptr) {
    return Errorf("argon2id: Memory allocation error");
  }
  const Memory m{area.blocks(), in.time,           in.lanes,
                 segment,       kSlices * segment, compressFor(isa)};
  uint8_t h0[kPrehashBytes];
  prehash(in, h0);
  const uint32_t crewSize = std::clamp<uint32_t>(threads, 1, in.lanes);
  Crew crew{m, h0, Meeting(crewSize)};
  SecretBytes tag;
  {
    Helpers helpers(crew, crewSize);
    work(crew, 0);
    tag = finalTag(m);
  }
  sodium_memzero(h0, sizeof h0);
  for (uint32_t lane = 0; lane < m.lanes; ++lane) {
    sodium_memzero(&m.at(lane, m.laneLength - 1), kBlockBytes);
  }
  return tag;
}

}  // namespace vault
