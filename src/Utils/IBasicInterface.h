#pragma once

namespace Utils
{
    // The base of every interface: objects are deleted through it.
    class IBasicInterface
    {
    public:
        virtual ~IBasicInterface() = default;
    };

    // Marks objects that are destroyed through an interface pointer by their owner.
    class IVirtualDestroy : public IBasicInterface {};
}
