/*
 * Counts held places, in all and per source address, under one mutex: Take raises both counts, the
 * slot's destructor lowers both, and each slot shares ownership of the counts.
 */
#include "net/connection_slots.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace hollenby {

struct ConnectionSlots::Slot::State {
  State(int total, int share) : total(total), share(share) {}
  const int total;
  const int share;
  std::mutex mu;
  int held = 0;
  std::map<asio::ip::address, int> heldFrom;  // no zero entries
};

ConnectionSlots::ConnectionSlots(int total) {
  total = std::max(1, total);
  // With 8 places the share is 4; with 1 the halving gives 0, and the floor of 1 still lets an
  // address in.
  state_ = std::make_shared<Slot::State>(total, std::max(1, total / 2));
}

int ConnectionSlots::share() const { return state_->share; }

std::optional<ConnectionSlots::Slot> ConnectionSlots::Take(const asio::ip::address& from) {
  std::lock_guard lock(state_->mu);
  if (state_->held >= state_->total) return std::nullopt;
  // A new entry starts at 0, below every share, so none is left at 0.
  int& fromAddress = state_->heldFrom.try_emplace(from, 0).first->second;
  if (fromAddress >= state_->share) return std::nullopt;
  ++fromAddress;
  ++state_->held;
  return Slot(state_, from);
}

ConnectionSlots::Slot::~Slot() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mu);
  --state_->held;
  if (auto it = state_->heldFrom.find(from_); it != state_->heldFrom.end() && --it->second == 0) {
    // Erasing at zero keeps the map no larger than the number of held places.
    state_->heldFrom.erase(it);
  }
}

}  // namespace hollenby
