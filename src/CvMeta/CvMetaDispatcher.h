/*
 * Walks the fields of an object by its type description and reports them to a processor, which
 * does the actual work. DispatchMeta fetches the description and brackets the walk with RootBegin
 * and a final End; between them DoImpl handles the fields in their stored order. The type code
 * chooses the route: simple values go through the typed call context, while bases, nested objects
 * and complex vector items lead back into DoImpl. The one context made at the root is passed down
 * through the whole recursion.
 */
#pragma once

// The generic field walk.

#include <cstdint>

#include "CvMeta/CvMetaInfo.h"
#include "CvMeta/TypedCall.h"
#include "ESS/Assert.h"

namespace CvMeta
{
    // Processor interface (every processor implements all of it):
    //   RootBegin(ObjectBase*, const Info&)
    //   End(const wchar_t* suffix)
    //   BaseBegin()
    //   FieldSimple(const DispatchedField&, T*)              codes 0 to 14
    //   bool FieldComplex(const DispatchedField&, ObjectBase* nested)
    //   VectorBegin(const DispatchedVector&)
    //   VectorItemSimple(const DispatchedVector&, std::uint32_t index, T*)   codes 0 to 13
    //   VectorItemComplexBegin(const DispatchedVector&, std::uint32_t index)
    //   VectorItemComplexEnd(const DispatchedVector&, std::uint32_t index)
    //   VectorEnd(const DispatchedVector&)
    template <class P>
    class MetaDispatcher
    {
    public:
        // Base fields are reported before the object's own. For C derived from B derived from A,
        // the processor sees BaseBegin, BaseBegin, A's fields, End, B's fields, End, C's fields.
        // Without withBase only C's fields are reported.
        static void DoImpl(ObjectBase* pObj, const Info* info, P& proc, bool withBase,
                           const TypedCallContext<P>& ctx)
        {
            ESS_ASSERT(pObj && info);
            if (withBase && info->m_base)
            {
                proc.BaseBegin();
                // The base description is walked with the same pObj, so its offsets too must be
                // counted from the start of the ObjectBase, not from some base subobject.
                DoImpl(pObj, info->m_base.get(), proc, true, ctx);
                proc.End(L"");
            }
            char* const base = reinterpret_cast<char*>(pObj);
            for (const Info::Field& field : info->m_fields)
            {
                void* const addr = base + field.m_offset;
                const FieldType& type = field.m_type;
                const int code = type.m_type;
                if (code >= 0 && code <= FieldType::tEnum)
                {
                    ctx.TypedCallField().Dispatch(code, addr, CallForField<P>{proc, DispatchedField{pObj, field}});
                }
                else if (code == FieldType::tSmartEnum)
                {
                    // Here the raw field address is not dispatched as it is; the enum's own
                    // function first turns it into the SmartEnum pointer that the processor
                    // receives.
                    ESS_ASSERT(type.m_enumInfo && type.m_enumInfo->m_toSmartEnum);
                    SmartEnum* p = type.m_enumInfo->m_toSmartEnum(addr);
                    ctx.TypedCallField().Dispatch(code, p, CallForField<P>{proc, DispatchedField{pObj, field}});
                }
                else if (code == FieldType::tComplexType)
                {
                    ESS_ASSERT(type.m_objExtract);
                    ObjectBase* nested = type.m_objExtract(addr);
                    // The processor decides whether to descend. On false the nested object is
                    // skipped and no End follows; on true the End below closes the level. The
                    // nested walk includes base fields even when the root was walked without them.
                    if (proc.FieldComplex(DispatchedField{pObj, field}, nested))
                    {
                        // The field type holds the nested type's description (taken from the
                        // cache when the outer description was built).
                        DoImpl(nested, NestedInfo(type, nested), proc, true, ctx);
                        proc.End(L"");
                    }
                }
                else if (code == FieldType::tVector)
                {
                    ESS_ASSERT(type.m_elemType && type.m_arrayCreator);
                    const FieldType& elem = *type.m_elemType;
                    const int elementCode = elem.m_type;
                    boost::shared_ptr<IArray> arr = type.m_arrayCreator(addr);
                    ESS_ASSERT(arr != 0);
                    // v shares ownership of the array wrapper, so the processor works on the same
                    // IArray that this loop reads.
                    const DispatchedVector v{pObj, field, arr};
                    proc.VectorBegin(v);
                    // Read after VectorBegin: a processor may resize the vector there.
                    const std::uint32_t n = arr->Size();
                    for (std::uint32_t i = 0; i < n; ++i)
                    {
                        if (elementCode <= FieldType::tEnum)
                        {
                            ctx.TypedCallArr().Dispatch(elementCode, arr->At(i), CallForArrItem<P>{proc, v, i});
                        }
                        else
                        {
                            // Size and item are already fetched when VectorItemComplexBegin runs,
                            // so the processor must not resize the vector there. Each item is
                            // closed by VectorItemComplexEnd, not by End.
                            ObjectBase* item = arr->AtObj(i);
                            proc.VectorItemComplexBegin(v, i);
                            DoImpl(item, NestedInfo(elem, item), proc, true, ctx);
                            proc.VectorItemComplexEnd(v, i);
                        }
                    }
                    proc.VectorEnd(v);
                }
                else
                {
                    ESS_ASSERT(false && "Bad type");
                }
            }
        }

    private:
        // The description stored in the field type is preferred; only without one is the object
        // itself asked, and nested must then not be null. The result is a plain pointer without
        // ownership, so its owner has to outlive the walk.
        static const Info* NestedInfo(const FieldType& type, ObjectBase* nested)
        {
            if (type.m_complexType) return type.m_complexType.get();
            return &nested->CachedMetaInfo();
        }
    };

    // withBase governs the bases of the root object alone. A description without fields or base
    // still gives the pair RootBegin and End.
    template <class P>
    void DispatchMeta(ObjectBase* pObj, P& proc, bool withBase)
    {
        ESS_ASSERT(pObj != 0);
        const Info* info = &pObj->CachedMetaInfo();
        ESS_ASSERT(info);
        proc.RootBegin(pObj, *info);
        const TypedCallContext<P> ctx;
        MetaDispatcher<P>::DoImpl(pObj, info, proc, withBase, ctx);
        proc.End(L"");
    }
}
