#pragma once

// Broken preconditions in the OS layer. This layer knows nothing of the errors module above
// it: that module installs its assertion path here at start-up, so a failed check reads the
// same wherever it happened. Until one is installed a failure is reported by Platform::Abort.

namespace Platform
{
    // Never returns: it ends the process (or unwinds through a test's death handler).
    using FailureHandler = void (*)(const char* expression, const char* file, const char* function, int line);

    // Replaces the handler (null: the built-in report). Set once, before threads start.
    void SetFailureHandler(FailureHandler handler);

    [[noreturn]] void Fail(const char* expression, const char* file, const char* function, int line);
}

#define PLATFORM_ASSERT(expr)                                                              \
    do {                                                                                   \
        if (!(expr)) ::Platform::Fail(#expr, __FILE__, __PRETTY_FUNCTION__, __LINE__);     \
    } while (false)
