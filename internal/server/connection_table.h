// Who holds the server's connections: at most so many in all and so many
// from one address. A connection is idle while it waits for a request
// (before its first one, or between two on a kept-alive connection): such
// a connection is what gives way when a new one needs room, so that
// silent or forgotten connections cannot keep a new client out. No socket
// here, so the rules are testable alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server {

class ConnectionTable {
 public:
  ConnectionTable(int maxTotal, int maxPerAddress)
      : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  using Id = uint64_t;
  // Closes a connection that gives way; called at most once per connection,
  // by whoever made it give way (outside the table's lock), so it should
  // only hand the work to the connection's own thread.
  using Close = std::function<void()>;

  // A new, idle connection from address, or none when its address holds
  // its limit with no idle connection to give way. When the address is at
  // its limit, its longest idle connection gives way: `closed` is to be
  // called. The total is not checked here (see HasRoom).
  struct Admission {
    bool admitted = false;
    Id id = 0;
    std::vector<Close> closed;
  };
  Admission Admit(std::string_view address, Close close);

  // For a connection beyond the total: the longest idle connection of the
  // address that holds the most idle ones gives way, and its Close is
  // returned to be called; nothing when no connection is idle, and the new
  // connection must wait for one to end.
  std::vector<Close> MakeRoom();
  int maxTotal() const { return maxTotal_; }

  // The connection has a request to answer. false when it has been made to
  // give way meanwhile: the caller ends it.
  bool Busy(Id id);
  // The connection waits for a request again.
  void Idle(Id id);
  // The connection has ended (whether or not it gave way).
  void Remove(Id id);

  // Every idle connection gives way, and no connection admitted from now on
  // stays: for stopping.
  std::vector<Close> CloseIdle();

  // Connections that count toward the limits: admitted, and not given way.
  int live() const;
  int liveFrom(std::string_view address) const;

 private:
  struct Entry {
    std::string address;
    bool idle = true;
    bool closing = false;    // gave way; no longer counted
    uint64_t idleSince = 0;  // a sequence number: smaller idled earlier
    Close close;
  };
  // The longest idle live connection of address; nullptr when there is
  // none. Under mu_.
  Entry* longestIdle(std::string_view address);
  // Marks e as giving way and takes its Close. Under mu_.
  Close giveWay(Entry& e);

  const int maxTotal_;
  const int maxPerAddress_;
  mutable std::mutex mu_;
  Id nextId_ = 1;
  uint64_t nextSeq_ = 1;
  int live_ = 0;
  bool stopping_ = false;
  std::unordered_map<Id, Entry> entries_;
  std::map<std::string, int, std::less<>> perAddress_;
};

}  // namespace server
