#pragma once

#include <string>
#include <vector>

// The options of the publish command as given; the command checks them before anything is
// opened.
namespace orvane::cli {

struct PublishOptions {
    std::string broker;   // --broker URL
    std::string topic;    // --topic PREFIX
    std::string qos;      // --qos 0|1
    std::string queue;    // --queue MESSAGES
    std::string db;       // --db FILE
    std::string username; // --username NAME
    std::string passwordFile;
    std::string cafile, capath, cert, key;
    bool everySample = false;
    std::vector<std::string> writable; // --writable POINT, repeatable
    bool given() const
    {
        for (const std::string *s : {&broker, &topic, &qos, &queue, &db, &username, &passwordFile,
                                     &cafile, &capath, &cert, &key})
            if (!s->empty())
                return true;
        return everySample || !writable.empty();
    }
};

} // namespace orvane::cli
