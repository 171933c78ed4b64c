#include "framework/window_order.hpp"

#include <utility>

namespace lumo::framework {

// Finishes its job once: when called, or when the last copy of its `done` goes away uncalled.
struct OrderedJobs::Ticket {
  std::weak_ptr<OrderedJobs*> queue;
  bool finished = false;
  explicit Ticket(std::weak_ptr<OrderedJobs*> q) : queue(std::move(q)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { finish(); }
  void finish() {
    if (std::exchange(finished, true)) return;
    auto q = queue.lock();
    if (!q) return;
    OrderedJobs* jobs = *q;
    jobs->busy_ = false;
    // A job that finished inside run() is followed by the loop there.
    if (!jobs->draining_) jobs->drain();
  }
};

void OrderedJobs::run(Job job) {
  jobs_.push_back(std::move(job));
  if (!busy_ && !draining_) drain();
}

void OrderedJobs::drain() {
  draining_ = true;
  while (!busy_ && !jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    auto ticket = std::make_shared<Ticket>(self_);
    job([ticket] { ticket->finish(); });
  }
  draining_ = false;
}

namespace {

// Passes the answer on, then lets the next job start.
class AnswerThenNext final : public Responder {
 public:
  AnswerThenNext(std::shared_ptr<Responder> inner, OrderedJobs::Done done)
      : inner_(std::move(inner)), done_(std::move(done)) {}
  ~AnswerThenNext() override { next(); }
  void resolve(Json value) override {
    inner_->resolve(std::move(value));
    next();
  }
  void reject(std::string text) override {
    inner_->reject(std::move(text));
    next();
  }

 private:
  void next() {
    if (auto done = std::exchange(done_, nullptr)) done();
  }
  std::shared_ptr<Responder> inner_;
  OrderedJobs::Done done_;
};

}  // namespace

void serve_in_order(OrderedJobs& jobs, InvokeCall call, std::function<void(InvokeCall call)> serve) {
  jobs.run([call = std::move(call), serve = std::move(serve)](OrderedJobs::Done done) mutable {
    call.responder = std::make_shared<AnswerThenNext>(std::move(call.responder), std::move(done));
    serve(std::move(call));
  });
}

}  // namespace lumo::framework
