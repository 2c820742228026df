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

// The sample store as the publisher's store and forward: every message that is to be sent is
// added to it as a sample under the publisher's own name (its target), one transaction a poll
// cycle, and those rows alone are read back in id order from where the broker last acknowledged:
// samples another publisher or the recorder put in the same file are never sent. How far that
// is, is kept in the file per target, so a restarted publisher goes on from there; the rows up to
// there are removed, a small batch at a time. The rows waiting are bounded: beyond the bound the
// oldest go (trim), and the publisher counts them.
namespace orvane::publish {

struct StoredSample {
    std::int64_t id = 0;
    std::string time; // as stored: ISO 8601 UTC with milliseconds
    int station = 0;
    std::string device;
    std::optional<double> value;
    std::string status;
};

struct BacklogOptions {
    // Bounds the rows waiting, each reckoned at kRowBytes and the target's length (the row,
    // its index entry and the page's slack, as a recording measures); 0: no bound.
    std::uint64_t maxBytes = 0;
    // Forwarded rows are removed (a service's store and forward); kept, the file is also a
    // record of what was published.
    bool removeForwarded = false;
    // The most of the file's pages this connection keeps in memory; 0: SQLite's own (2 MB).
    int cacheKiB = 0;
};

class Backlog {
public:
    // Opens (or makes) the file and finds how far target has been forwarded. A target the file
    // has not seen starts after the samples already in it: a publisher pointed at an old
    // recording does not send its whole history.
    static std::unique_ptr<Backlog> open(const std::string &path, const std::string &target,
                                         std::string &why, BacklogOptions options = {});
    ~Backlog();
    Backlog(const Backlog &) = delete;
    Backlog &operator=(const Backlog &) = delete;

    static constexpr std::uint64_t kRowBytes = 100;

    // One transaction; lastId, when given, is the id of the last row (the rows' ids run up to it
    // without a gap: nothing else writes while the transaction holds the file).
    bool append(const std::vector<poll::Sample> &cycle, std::string &why,
                std::int64_t *lastId = nullptr);
    // Removes the oldest waiting rows above keepUpTo (those already read) beyond the bound: how
    // many went.
    std::int64_t trim(std::int64_t keepUpTo);
    // Up to limit samples with ids above id, in id order.
    std::vector<StoredSample> after(std::int64_t id, std::size_t limit);
    std::int64_t forwarded() const { return m_forwarded; }
    // Keeps the mark and removes forwarded rows (a batch at most).
    bool setForwarded(std::int64_t id);
    // Forwarded rows are left beyond the last batch removed: the mark is worth keeping again,
    // though it has not moved.
    bool moreToRemove() const { return m_moreToRemove; }
    // Rows waiting to be forwarded, and the bound on them (0: none).
    std::int64_t waiting() const { return m_waiting; }
    std::int64_t mostWaiting() const { return m_mostWaiting; }
    bool removesForwarded() const { return m_removeForwarded; }
    const std::string &error() const { return m_error; }

private:
    Backlog() = default;
    std::string removedKey() const { return "removed " + m_target; }
    std::unique_ptr<store::SampleStore> m_store;
    std::string m_target;
    std::int64_t m_forwarded = 0;
    std::int64_t m_cleaned = 0; // the target's rows up to here are removed
    std::int64_t m_waiting = 0;
    std::int64_t m_mostWaiting = 0;
    bool m_removeForwarded = false;
    bool m_moreToRemove = false;
    std::string m_error;
};

} // namespace orvane::publish
