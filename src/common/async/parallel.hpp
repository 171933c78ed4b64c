// Spreading a batch of blocking work over several threads of the runtime.
#pragma once

#include "common/async/runtime.hpp"

#include <cstddef>
#include <functional>

namespace lumo::async {

// Runs fn(0) ... fn(count - 1), each once, on the calling thread and on up to `helpers` further
// threads of `pool`, and returns when every call has ended. The calling thread takes part, so the
// batch finishes even when no thread of the pool is free (a helper that starts late finds nothing
// left and returns). The first exception that a call throws is rethrown here, after all have ended.
void run_in_parallel(asio::thread_pool& pool, unsigned helpers, std::size_t count,
                     const std::function<void(std::size_t)>& fn);

}  // namespace lumo::async
