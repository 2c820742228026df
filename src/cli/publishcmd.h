#pragma once

#include "cli/commands.h"
#include "link/exchange.h"

#include <functional>
#include <optional>

// orvane-link publish: the point runs polled over the link and their samples published to an
// MQTT broker; set messages for the points named writable written to the station.
namespace orvane::cli {

// Checks the options (usage errors before anything is opened), opens the backlog file, then
// the port through openPort (nothing when it opened, else the exit status), and publishes until
// a stop request or --for. Returns the exit status.
int runPublish(const Options &options, Link &link, Io &io,
               const std::function<std::optional<int>()> &openPort);

} // namespace orvane::cli
