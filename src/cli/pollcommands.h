#pragma once

#include "cli/commands.h"
#include "cli/session.h"
#include "poll/planner.h"
#ifdef ORVANE_HAVE_RECORDER
#include "record/recorder.h"
#endif

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The commands of orvane-link that poll a point list (read and watch with point runs, record)
// and those that read a recording back (history, plot).
namespace orvane::cli {

// How the runner reports a failure: the message goes to standard error, the status is returned.
struct Failures {
    std::function<int(int status, const std::string &why)> fail;
    std::function<int(const Reply &reply, const std::string &what)> failReply;
    // The trace could not be written: the command ends at the exchange that found it out.
    std::function<bool()> traceFailed;
};

// The point list of read, watch or record, planned. For DEV [COUNT] the run of COUNT points from
// DEV; otherwise every argument (from `first` on) is a point run.
std::optional<poll::PollPlan> planPoints(const Options &o, std::size_t first, std::string &why);

// One cycle, printed as read prints it ("D10=5", "05:D100=7").
int readPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan, const Failures &f);
// watch: one row a cycle until interrupted or --for has passed, and a summary on standard error.
// A refusal other than a sum error ends it: it would come again every cycle.
int watchPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan,
                const Failures &f);
#ifdef ORVANE_HAVE_RECORDER
// record: every cycle into the file (opened by the caller before the port), one transaction
// each; a file that cannot take a cycle ends the recording with everything committed kept.
int recordPoints(const Options &o, Link &link, Io &io, const poll::PollPlan &plan,
                 record::Recorder &recorder, const Failures &f);

// history FILE [POINT...] and plot FILE [POINT...] -o OUT: no port is opened.
int history(const Options &o, Io &io, const Failures &f);
int plot(const Options &o, Io &io, const Failures &f);
#endif

} // namespace orvane::cli
