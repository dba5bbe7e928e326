/*
 * Keeps an entry for each admitted connection until Remove, with counts of the live ones in total
 * and per address. Admit, MakeRoom and CloseIdle pick idle entries and pass them through giveWay,
 * which uncounts an entry at once and hands its Close to the caller to run after the lock is
 * released. The connection then gets false from Busy and still has to call Remove. One mutex
 * guards all of this, and the private helpers expect it to be held.
 */
#include "internal/server/connection_table.h"

#include <utility>

namespace server {

ConnectionTable::Admission ConnectionTable::Admit(std::string_view address,
                                                  Close close) {
  std::lock_guard<std::mutex> lock(mu_);
  Admission a;
  auto from = perAddress_.find(address);
  if (from != perAddress_.end() && from->second >= maxPerAddress_) {
    Entry* oldest = longestIdle(address);
    if (oldest == nullptr) return a;
    // With a limit of 1 giveWay erases the address's count, so from is not used past this point.
    a.closed.push_back(giveWay(*oldest));
  }
  a.admitted = true;
  a.id = nextId_++;
  Entry& e = entries_[a.id];
  e.address = std::string(address);
  e.idleSince = nextSeq_++;
  // While stopping, a newcomer is entered as already closing and is not counted. Its own Close is
  // returned at once, yet it is admitted, so it has an id to pass to Busy and Remove.
  e.closing = stopping_;
  if (stopping_) {
    a.closed.push_back(std::move(close));
    return a;
  }
  e.close = std::move(close);
  ++live_;
  ++perAddress_[e.address];
  return a;
}

std::vector<ConnectionTable::Close> ConnectionTable::MakeRoom() {
  std::lock_guard<std::mutex> lock(mu_);
  // The address with the most idle connections gives first: a client that
  // holds many silent ones pays before one that holds a single one.
  std::map<std::string_view, int> idleBy;
  for (const auto& [id, e] : entries_) {
    if (e.idle && !e.closing) ++idleBy[e.address];
  }
  std::string_view most;
  int mostIdle = 0;
  for (const auto& [address, n] : idleBy) {
    // Strictly more, so on a tie the address that sorts first gives way.
    if (n > mostIdle) {
      most = address;
      mostIdle = n;
    }
  }
  if (mostIdle == 0) return {};
  // A mostIdle above 0 means longestIdle finds a match. most points into an entry's address, which
  // stays valid because giveWay keeps the entry.
  return {giveWay(*longestIdle(most))};
}

bool ConnectionTable::Busy(Id id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto e = entries_.find(id);
  if (e == entries_.end() || e->second.closing) return false;
  e->second.idle = false;
  return true;
}

void ConnectionTable::Idle(Id id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto e = entries_.find(id);
  if (e == entries_.end()) return;
  e->second.idle = true;
  // A fresh number places this connection behind those already idle.
  e->second.idleSince = nextSeq_++;
}

void ConnectionTable::Remove(Id id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto e = entries_.find(id);
  if (e == entries_.end()) return;
  // A closing entry was uncounted when it gave way, or never counted; taking it off again would
  // make the counts too low.
  if (!e->second.closing) {
    --live_;
    auto from = perAddress_.find(e->second.address);
    if (--from->second == 0) perAddress_.erase(from);
  }
  entries_.erase(e);
}

std::vector<ConnectionTable::Close> ConnectionTable::CloseIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the same lock as the sweep, so no connection can be admitted in between and stay.
  stopping_ = true;
  std::vector<Close> out;
  for (auto& [id, e] : entries_) {
    if (e.idle && !e.closing) out.push_back(giveWay(e));
  }
  return out;
}

int ConnectionTable::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

int ConnectionTable::liveFrom(std::string_view address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto from = perAddress_.find(address);
  return from == perAddress_.end() ? 0 : from->second;
}

ConnectionTable::Entry* ConnectionTable::longestIdle(std::string_view address) {
  Entry* oldest = nullptr;
  for (auto& [id, e] : entries_) {
    if (!e.idle || e.closing || e.address != address) continue;
    if (oldest == nullptr || e.idleSince < oldest->idleSince) oldest = &e;
  }
  return oldest;
}

ConnectionTable::Close ConnectionTable::giveWay(Entry& e) {
  e.closing = true;
  --live_;
  auto from = perAddress_.find(e.address);
  if (--from->second == 0) perAddress_.erase(from);
  return std::exchange(e.close, nullptr);
}

}  // namespace server
