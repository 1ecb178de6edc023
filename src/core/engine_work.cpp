/*
 * Keeps a multiset of owner names with one entry per live ticket. begin inserts under the mutex
 * and gives the ticket its iterator; release, run by the destructor and by move assignment, erases
 * that entry. The ticket keeps a raw pointer, so the EngineWork must outlive it.
 */
#include "core/engine_work.h"

#include <utility>

namespace orvane {

EngineWork::Ticket::Ticket(Ticket&& other) noexcept
    : work_(std::exchange(other.work_, nullptr)), at_(other.at_) {}

EngineWork::Ticket& EngineWork::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    work_ = std::exchange(other.work_, nullptr);
    at_ = other.at_;
  }
  return *this;
}

EngineWork::Ticket::~Ticket() { release(); }

void EngineWork::Ticket::release() {
  if (EngineWork* w = std::exchange(work_, nullptr)) {
    std::lock_guard<std::mutex> lock(w->mu_);
    // Erasing by iterator drops one entry; by value, two tickets of "p1" would both vanish.
    w->owners_.erase(at_);
  }
}

EngineWork::Ticket EngineWork::begin(const std::string& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  return Ticket(this, owners_.insert(owner));
}

bool EngineWork::other_than(const std::string& pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& owner : owners_)
    if (owner != pid) return true;
  return false;
}

}  // namespace orvane
