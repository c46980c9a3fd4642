// ObjectBase::Clear and ObjectBase::ToString.

#include "CvMeta/CvMetaObject.h"
#include "CvMeta/CvMetaObjectClearProcessor.h"
#include "CvMeta/CvMetaToStringProcessor.h"

namespace CvMeta
{
    void ObjectBase::Clear()
    {
        CvMetaObjectClearProcessor proc;
        DispatchMeta(this, proc, true);
    }

    std::wstring ObjectBase::ToString() const
    {
        // A text from the override is returned as it is, without the type line and braces that
        // RootBegin would write.
        if (boost::optional<std::wstring> text = ToStringOverride()) return *text;
        // Each nesting level adds one copy of these three spaces.
        CvMetaToStringProcessor proc(L"   ");
        // The walk only reads the record.
        DispatchMeta(const_cast<ObjectBase*>(this), proc, true);
        return proc.Text();
    }
}
