// Remote control of the program's pages: every page served by `driver_page` asks the test server
// for scripts to run ("/cmd"), runs each as the body of an async function (with `invoke`, the
// page's command call, in scope) and posts {"ok": value} or {"err": text} back ("/result").
// A page is known by the `name` of its address's query ("main" without one) and says hello
// ("/hello") with its address when it starts.
#pragma once

#include "support/http_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace lumo::test::e2e {

// The page; `base` is the server address that the script talks to ("" for its own origin).
inline std::string driver_page(const std::string& base = "") {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>driver</title></head>
<body style="margin:0;background:#14532d;color:#fff;font:16px sans-serif"><p id="who"></p>
<script>
const BASE = ")HTML" + base + R"HTML(";
const NAME = new URLSearchParams(location.search).get("name") || "main";
document.getElementById("who").textContent = NAME;
function invoke(cmd, args) { return window.__LUMO__.core.invoke(cmd, args); }
// Synchronous, so that a report sent just before the window closes still leaves the page.
function post(path, body) {
  const x = new XMLHttpRequest();
  x.open("POST", BASE + path, false);
  x.setRequestHeader("Content-Type", "text/plain");
  try { x.send(body); } catch (e) {}
}
post("/hello?name=" + NAME, location.href);
(async function loop() {
  for (;;) {
    let job = null;
    try {
      const r = await fetch(BASE + "/cmd?name=" + NAME + "&t=" + Date.now(), { cache: "no-store" });
      if (r.status === 200) job = await r.json();
    } catch (e) {}
    if (!job) { await new Promise((res) => setTimeout(res, 100)); continue; }
    let out;
    try {
      const v = await (new Function("invoke", "return (async () => {" + job.code + "\n})();"))(invoke);
      out = { ok: v === undefined ? null : v };
    } catch (e) {
      out = { err: String(e) };
    }
    post("/result?id=" + job.id, JSON.stringify(out));
  }
})();
</script></body></html>
)HTML";
}

class PageDriver {
 public:
  using Json = nlohmann::json;

  // Serves the driver's routes on `server` (several servers may share one driver).
  void serve(HttpServer& server) {
    server.route("/cmd", [this](const HttpRequest& r) { return next_job(query(r.target, "name")); });
    server.route("/result", [this](const HttpRequest& r) {
      Json j = Json::parse(r.body, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        results_[std::stoi(query(r.target, "id"))] = j.is_discarded() ? Json{{"bad", r.body}} : j;
      }
      changed_.notify_all();
      return cors(HttpReply::text(204, ""));
    });
    server.route("/hello", [this](const HttpRequest& r) {
      {
        std::lock_guard lock(mutex_);
        hellos_[query(r.target, "name")] = r.body;
        ++hello_counts_[query(r.target, "name")];
      }
      changed_.notify_all();
      return cors(HttpReply::text(204, ""));
    });
  }

  // Runs `code` in the page `name`; its result ({"ok": ...} / {"err": "..."}), or {"timeout": name}
  // after `timeout` or as soon as `give_up` (asked a few times a second) says so.
  Json run(const std::string& name, const std::string& code,
           std::chrono::milliseconds timeout = std::chrono::seconds(60),
           const std::function<bool()>& give_up = {}) {
    std::unique_lock lock(mutex_);
    const int id = next_id_++;
    jobs_.push_back({id, name, code});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!results_.contains(id)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || (give_up && give_up())) {
        std::erase_if(jobs_, [&](const Job& j) { return j.id == id; });
        std::erase_if(served_, [&](const auto& s) { return s.second.id == id; });
        return Json{{"timeout", name}};
      }
      changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(200)));
    }
    return results_[id];
  }

  // Calls a command from the page `name`.
  Json call(const std::string& name, const std::string& command, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return run(name, "return await invoke(" + Json(command).dump() + ", " + args.dump() + ");", timeout);
  }

  // Waits until the page `name` has said hello; its address, or "" on time-out.
  std::string wait_hello(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return hellos_.contains(name); });
    return hellos_.contains(name) ? hellos_[name] : "";
  }

  // How many times the page `name` has said hello (it says it again each time it is loaded).
  int hellos(const std::string& name) {
    std::lock_guard lock(mutex_);
    return hello_counts_.contains(name) ? hello_counts_[name] : 0;
  }
  // Waits until the page `name` has said hello at least `n` times.
  bool wait_hellos(const std::string& name, int n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return hello_counts_[name] >= n; });
  }

  bool said_hello(const std::string& name) {
    std::lock_guard lock(mutex_);
    return hellos_.contains(name);
  }

 private:
  struct Job {
    int id;
    std::string name;
    std::string code;
  };

  static std::string query(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string rest = "&" + target.substr(q + 1);
    auto at = rest.find("&" + key + "=");
    if (at == std::string::npos) return "";
    auto start = at + key.size() + 2;
    return rest.substr(start, rest.find('&', start) - start);
  }

  static HttpReply cors(HttpReply reply) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  }

  HttpReply next_job(const std::string& name) {
    std::lock_guard lock(mutex_);
    // A page runs one job at a time: asking again before its result came means that the answer
    // never reached it (the page stopped its loads), so it gets the same job again.
    if (auto it = served_.find(name); it != served_.end()) {
      if (!results_.contains(it->second.id)) return cors(HttpReply::text(200, job_text(it->second), "application/json"));
      served_.erase(it);
    }
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->name != name) continue;
      served_[name] = *it;
      std::string text = job_text(*it);
      jobs_.erase(it);
      return cors(HttpReply::text(200, text, "application/json"));
    }
    return cors(HttpReply::text(204, ""));
  }
  static std::string job_text(const Job& job) { return Json{{"id", job.id}, {"code", job.code}}.dump(); }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::map<std::string, Job> served_;  // by page: the job it was given last
  std::map<int, Json> results_;
  std::map<std::string, std::string> hellos_;
  std::map<std::string, int> hello_counts_;
  int next_id_ = 1;
};

}  // namespace lumo::test::e2e
