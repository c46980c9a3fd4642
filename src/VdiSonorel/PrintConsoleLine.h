#pragma once

// One console line of the engine: under the process-wide mutex, to the root log with the
// console tag "con" and then to standard output.

#include <string>

namespace VdiSonorel
{
    void PrintConsoleLine(const std::string& text);
    void PrintConsoleLine(const std::wstring& text);
}
