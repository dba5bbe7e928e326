// Settling two version lists slot by slot, and re-appending the edits that
// lost their slot under their entry's next number. Synchronisation merges
// the server's versions this way, and a save the vault file another process
// wrote; only the rules for a slot both lists hold differ. Library-internal:
// the programs never include it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/vault/records.h"

namespace vault {

class Vault;

// One version slot: entry id and number.
struct vkey {
  std::string id;
  int64_t n = 0;
  bool operator==(const vkey&) const = default;
};
struct vkeyHash {
  size_t operator()(const vkey& k) const {
    return std::hash<std::string>()(k.id) ^
           (std::hash<int64_t>()(k.n) * 0x9E3779B97F4A7C15ull);
  }
};

// Which of the two lists a version came from.
enum class Side { kHeld, kIncoming };

// An edit whose slot a different version of the same entry and number took.
// It is not lost: it is re-appended under the entry's next number.
struct displacedEdit {
  std::string id;
  int64_t n = 0;  // the slot it lost
  Side side;
  Item item;  // decrypted
  displacedEdit(std::string i, int64_t num, Side s, Item it)
      : id(std::move(i)), n(num), side(s), item(std::move(it)) {}
};

// How a slot that both lists hold is settled.
struct slotRules {
  // Both hold the same blob: one version stays, the held copy; this sets
  // its server time from the two.
  void (*sameBlob)(Version& held, const Version& incoming);
  // Different blobs: whether the incoming version takes the slot.
  bool (*incomingWins)(const Version& held, const Version& incoming);
  // Whether an incoming version that did not win is re-appended (true) or
  // not stored at all (false). A held version that loses is always
  // re-appended.
  bool reappendLosingIncoming;
};

struct slotMerge {
  std::vector<Version> list;  // held's order, then incoming's new slots
  std::vector<displacedEdit> displaced;  // in the order incoming met them
  int64_t taken = 0;  // incoming versions stored: new slots and won slots
};

// Merges incoming into held: a slot only incoming has is appended as it is;
// a slot both have is settled by rules. When two versions of one list share
// a slot, the later one is the one met. The loser of a slot is decrypted
// with v's vault key to be re-appended later; if that fails, so does the
// merge. v is not changed.
Result<slotMerge> mergeSlots(const Vault& v, std::vector<Version> held,
                             std::vector<Version> incoming,
                             const slotRules& rules);

// A displaced edit re-appended: the slot it lost and the number it got.
struct renumbered {
  std::string id;
  int64_t from = 0;
  int64_t to = 0;
  Side side;
};

// Makes m.list the vault's version list and re-appends m's displaced edits
// in order, each under its entry's next number, in memory only: the caller
// saves. A list that never held a version stays absent. If a re-append
// fails, the vault's list goes back to what it was and nothing is reported
// as moved.
Result<std::vector<renumbered>> installMerged(Vault& v, slotMerge& m);

}  // namespace vault
