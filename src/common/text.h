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

// A sentence as a clause of a longer message: without its closing full stop, so that
// "...: The connection was lost; trying again" reads as one sentence.
inline std::string_view clause(std::string_view sentence)
{
    if (!sentence.empty() && sentence.back() == '.')
        sentence.remove_suffix(1);
    return sentence;
}

} // namespace orvane
