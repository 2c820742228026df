#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

// The parts one after the other: request bodies are built field by field.
inline std::string cat(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (auto p : parts)
        out.append(p);
    return out;
}

} // namespace orvane
