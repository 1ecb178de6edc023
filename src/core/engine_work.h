// Work on the engine that no stage run or orchestrator task stands for: toolbox runs, the
// streamed direct generation, owner recognition and model tests. Each piece holds a ticket for
// as long as it may use the engine; its owner is a project id, or "" for work of no project.
// A stop of one project's stage asks it whether the engine serves anyone else.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace orvane {

class EngineWork {
 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class EngineWork;
    Ticket(EngineWork* work, std::multiset<std::string>::iterator at) : work_(work), at_(at) {}
    void release();
    EngineWork* work_ = nullptr;
    std::multiset<std::string>::iterator at_;
  };

  EngineWork() = default;
  EngineWork(const EngineWork&) = delete;
  EngineWork& operator=(const EngineWork&) = delete;

  Ticket begin(const std::string& owner = "");
  // Whether work of an owner other than `pid` holds a ticket.
  bool other_than(const std::string& pid) const;

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> owners_;
};

}  // namespace orvane
