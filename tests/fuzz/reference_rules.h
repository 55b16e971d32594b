// The text rules written a second time, as plainly as they read, for the
// fuzz targets to hold the real ones against.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::u16string> ReferenceSplit(const std::u16string& text)
{
    std::vector<std::u16string> tokens;
    size_t i = 0;
    for (;;) {
        while (i < text.size() && text[i] == u' ')
            i++;
        if (i >= text.size())
            return tokens;
        char16_t until = text[i] == u'"' ? u'"' : u' ';
        size_t start = until == u'"' ? i + 1 : i;
        size_t end = text.find(until, start);
        if (end == std::u16string::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, end - start));
        i = end + 1;
    }
}

inline std::u16string ReferenceLastComponent(const std::u16string& path)
{
    size_t start = !path.empty() && path[0] == u'"' ? 1 : 0;
    size_t separator = path.find_last_of(u"/\\");
    if (separator != std::u16string::npos && separator + 1 > start)
        start = separator + 1;
    size_t end = path.find(u'"', start);
    return path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
}

// Units from the fuzzer's bytes, two to a unit, ending at the first zero unit
// as a Windows text does.
inline std::u16string UnitsFrom(const uint8_t* data, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (!unit)
            break;
        text.push_back(unit);
    }
    return text;
}
