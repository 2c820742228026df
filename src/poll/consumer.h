#pragma once

#include "poll/poller.h"
#include "poll/sample.h"

#include <span>

// What the run loop drives: every use of samples (watch's output, the recorder, the publisher,
// the gateway's outputs) is a consumer of the one loop, never a loop of its own.
namespace orvane::poll {

class Consumer {
public:
    virtual ~Consumer() = default;
    // The samples of one request's points, as soon as its reply has been read or its reply limit
    // has passed, on the run loop's thread. A consumer that does I/O hands them on and returns
    // at once: the next request waits for it.
    virtual void take(std::span<const Sample> samples) = 0;
    // After the last request of every cycle, with the whole cycle.
    virtual void cycleEnd(const Cycle &cycle) { (void)cycle; }
};

} // namespace orvane::poll
