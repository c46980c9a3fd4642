#pragma once

#include <cstddef>

#include "ESS/Assert.h"

namespace CvDsp
{
    // A view of samples owned by the caller; voice-processing stages change them in
    // place. An empty view is a caller fault, so the constructor refuses it.
    template <class T>
    struct RawFrame
    {
        T* m_pFrame;
        unsigned m_count;

        RawFrame(T* pFrame, unsigned count) : m_pFrame(pFrame), m_count(count)
        {
            ESS_ASSERT(IsValid());
        }

        bool IsValid() const { return m_pFrame != nullptr && m_count != 0; }

        T* begin() const { return m_pFrame; }
        T* end() const { return m_pFrame + m_count; }
        T& operator[](std::size_t i) const { return m_pFrame[i]; }
    };
}
