#pragma once

#include "poll/sample.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::store {
class SampleStore;
}

// The sample store as the publisher's store and forward: every sample is added to it under the
// publisher's own name (its target), one transaction a poll cycle, and those rows alone are read
// back in id order from where the broker last acknowledged: samples another publisher or the
// recorder put in the same file are never sent. How far that is, is kept in the file per target,
// so a restarted publisher goes on from there.
namespace orvane::publish {

struct StoredSample {
    std::int64_t id = 0;
    std::string time; // as stored: ISO 8601 UTC with milliseconds
    int station = 0;
    std::string device;
    std::optional<double> value;
    std::string status;
};

class Backlog {
public:
    // Opens (or makes) the file and finds how far target has been forwarded. A target the file
    // has not seen starts after the samples already in it: a publisher pointed at an old
    // recording does not send its whole history.
    static std::unique_ptr<Backlog> open(const std::string &path, const std::string &target,
                                         std::string &why);
    ~Backlog();
    Backlog(const Backlog &) = delete;
    Backlog &operator=(const Backlog &) = delete;

    bool append(const std::vector<poll::Sample> &cycle, std::string &why);
    // Up to limit samples with ids above id, in id order.
    std::vector<StoredSample> after(std::int64_t id, std::size_t limit);
    std::int64_t forwarded() const { return m_forwarded; }
    bool setForwarded(std::int64_t id);
    const std::string &error() const { return m_error; }

private:
    Backlog() = default;
    std::unique_ptr<store::SampleStore> m_store;
    std::string m_target;
    std::int64_t m_forwarded = 0;
    std::string m_error;
};

} // namespace orvane::publish
