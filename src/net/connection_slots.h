// Places for the connections a listener serves at once, in all and per
// source address: no address holds more than its share, so that connections
// kept open and silent from one address cannot keep the others out.
#pragma once

#include <asio/ip/address.hpp>
#include <memory>
#include <optional>

namespace hollenby {

class ConnectionSlots {
 public:
  // total is at least 1; an address's share is half of it, at least 1.
  explicit ConnectionSlots(int total);

  // A held place, given back when the slot goes; it may outlive the
  // ConnectionSlots that gave it.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ConnectionSlots;
    struct State;
    Slot(std::shared_ptr<State> state, asio::ip::address from)
        : state_(std::move(state)), from_(from) {}
    std::shared_ptr<State> state_;
    asio::ip::address from_;
  };

  // A place for a connection from `from`; none while every place is held or
  // that address holds its share.
  std::optional<Slot> Take(const asio::ip::address& from);

  int share() const;

 private:
  std::shared_ptr<Slot::State> state_;
};

}  // namespace hollenby
