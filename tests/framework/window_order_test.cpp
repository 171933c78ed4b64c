// The window commands' queue: one job at a time in arrival order, a job that answers later holds
// the ones after it, and no job is held for good by an answer that never comes.
#include "framework/window_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::framework {
namespace {

struct Recorder final : Responder {
  std::vector<std::string>* log;
  std::string name;
  Recorder(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  void resolve(Json value) override { log->push_back(name + " " + value.dump()); }
  void reject(std::string text) override { log->push_back(name + " error " + text); }
};

TEST(OrderedJobs, LaterJobsWaitUntilTheEarlierOneIsDone) {
  OrderedJobs jobs;
  std::vector<std::string> log;
  OrderedJobs::Done first_done;
  jobs.run([&](OrderedJobs::Done done) {
    log.push_back("first");
    first_done = std::move(done);  // finishes later
  });
  jobs.run([&](OrderedJobs::Done done) {
    log.push_back("second");
    done();  // at once
  });
  jobs.run([&](OrderedJobs::Done) { log.push_back("third"); });  // never calls done: dropped
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));

  first_done();
  first_done();  // a second call changes nothing
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third"}));

  // The dropped `done` of the third let the queue go on.
  jobs.run([&](OrderedJobs::Done done) {
    log.push_back("fourth");
    done();
  });
  EXPECT_EQ(log.back(), "fourth");
}

// A job given while another finishes runs after those already waiting; one given by a job runs
// after it.
TEST(OrderedJobs, JobsGivenFromInsideAJobKeepTheirPlace) {
  OrderedJobs jobs;
  std::vector<std::string> log;
  OrderedJobs::Done held;
  jobs.run([&](OrderedJobs::Done done) {
    log.push_back("a");
    jobs.run([&](OrderedJobs::Done d) {
      log.push_back("c");
      d();
    });
    held = std::move(done);
  });
  jobs.run([&](OrderedJobs::Done done) {
    log.push_back("b");
    done();
  });
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  held();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "b"}));
}

// Calls served in order: each answer goes to its own caller, the next call starts once the one
// before has answered, also when its responder is let go unanswered.
TEST(OrderedJobs, CallsStartWhenTheCallBeforeHasAnswered) {
  OrderedJobs jobs;
  std::vector<std::string> log;
  std::shared_ptr<Responder> later;
  auto call = [&](const std::string& name) {
    InvokeCall c;
    c.command = name;
    c.responder = std::make_shared<Recorder>(&log, name);
    return c;
  };
  serve_in_order(jobs, call("one"), [&](InvokeCall c) {
    log.push_back("serve one");
    later = c.responder;  // answers later
  });
  serve_in_order(jobs, call("two"), [&](InvokeCall c) {
    log.push_back("serve two");
    c.responder->reject("no");
  });
  serve_in_order(jobs, call("three"), [&](InvokeCall) { log.push_back("serve three"); });  // never answers
  serve_in_order(jobs, call("four"), [&](InvokeCall c) {
    log.push_back("serve four");
    c.responder->resolve(true);
  });
  EXPECT_EQ(log, (std::vector<std::string>{"serve one"}));
  later->resolve(1);
  EXPECT_EQ(log, (std::vector<std::string>{"serve one", "one 1", "serve two", "two error no", "serve three",
                                           "serve four", "four true"}));
}

}  // namespace
}  // namespace lumo::framework
