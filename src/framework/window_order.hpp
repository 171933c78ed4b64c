// Window commands are served one at a time in the order they arrive: one that waits (for the
// window manager, for a closing window) holds every later one until it has answered, so each
// answer tells the state that its own call produced.
#pragma once

#include "framework/invoke.hpp"

#include <deque>
#include <functional>
#include <memory>

namespace lumo::framework {

// Jobs run one after another on the main thread. A job gets a `done` to call once it has
// finished, at once or later; the next job starts then. A `done` that is dropped uncalled counts
// as called, so a lost answer never holds the queue.
class OrderedJobs {
 public:
  using Done = std::function<void()>;
  using Job = std::function<void(Done done)>;

  OrderedJobs() = default;
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // Runs `job` now when nothing is pending, else after the earlier ones.
  void run(Job job);

 private:
  struct Ticket;
  void drain();

  std::deque<Job> jobs_;
  bool busy_ = false;
  bool draining_ = false;
  std::shared_ptr<OrderedJobs*> self_ = std::make_shared<OrderedJobs*>(this);
};

// Serves `call` through `jobs`: `serve` gets it with a responder whose answer (or whose release
// unanswered) lets the next job start.
void serve_in_order(OrderedJobs& jobs, InvokeCall call, std::function<void(InvokeCall call)> serve);

}  // namespace lumo::framework
