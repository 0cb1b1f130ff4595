/*
 * Implements GUID comparison and the BSTR and VARIANT helpers the emulated COM types use, built on
 * malloc and the SAFEARRAY element vector. Strings are malloc'd char16_t buffers freed by
 * SysFreeString. VariantClear and VariantCopy recursively release and deep-copy BSTRs, object
 * references and arrays, which lets each Var own its VARIANT.
 */
#include "Veldrake/Remote/Posix/Wbem.h"

#include <cstdlib>
#include <cstring>
#include <string>

const CLSID CLSID_WbemLocator = {
    0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IWbemLocator = {0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID IID_IWbemServices = {0x9556dc99, 0x828c, 0x11cf, {0xa3, 0x7e, 0x00, 0xaa, 0x00, 0x32, 0x40, 0xc7}};
const IID IID_IEnumWbemClassObject = {
    0x027947e1, 0xd731, 0x11ce, {0xa3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {
    0xdc12a681, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

// Compares the three integer fields and the eight Data4 bytes; Query uses it to match interface
// ids.
bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

BSTR SysAllocString(const char16_t* text) {
    const size_t length = text != nullptr ? std::char_traits<char16_t>::length(text) : 0;
    // The buffer has no length prefix, so SysStringLen counts up to the first null; a null input
    // gives an empty string.
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    // On allocation failure the caller gets null, which VariantCopy turns into E_OUTOFMEMORY.
    if (copy == nullptr) return nullptr;
    if (length > 0) std::memcpy(copy, text, length * sizeof(char16_t));
    copy[length] = u'\0';
    return copy;
}

void SysFreeString(BSTR text) {
    std::free(text);
}

std::uint32_t SysStringLen(const char16_t* text) {
    return text != nullptr ? static_cast<std::uint32_t>(std::char_traits<char16_t>::length(text)) : 0;
}

void VariantInit(VARIANT* value) {
    // Zeroes the whole union first so no stale pointer is freed by a later VariantClear.
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    if ((value->vt & VT_ARRAY) != 0) {
        if (value->parray != nullptr) {
            // Elements are cleared recursively before the array itself is deleted.
            for (VARIANT& element : value->parray->elements) VariantClear(&element);
            delete value->parray;
        }
    } else if (value->vt == VT_BSTR) {
        SysFreeString(value->bstrVal);
    } else if (value->vt == VT_UNKNOWN && value->punkVal != nullptr) {
        value->punkVal->Release();
    }
    // Leaves the VARIANT as VT_EMPTY, so clearing twice frees nothing twice.
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_POINTER;
    if (destination == source) return S_OK;
    // The destination must already be initialised, since its old contents are cleared here.
    VariantClear(destination);
    if ((source->vt & VT_ARRAY) != 0) {
        // Arrays are deep-copied element by element; a source with a null parray gives an empty
        // array with element type VT_EMPTY.
        auto* array = new SAFEARRAY{source->parray != nullptr ? source->parray->vt : VT_EMPTY, {}};
        if (source->parray != nullptr) {
            array->elements.resize(source->parray->elements.size());
            for (size_t i = 0; i < array->elements.size(); ++i) {
                VariantInit(&array->elements[i]);
                VariantCopy(&array->elements[i], &source->parray->elements[i]);
            }
        }
        destination->vt = source->vt;
        destination->parray = array;
        return S_OK;
    }
    *destination = *source;
    if (source->vt == VT_BSTR) {
        destination->bstrVal = SysAllocString(source->bstrVal);
        if (destination->bstrVal == nullptr) {
            // On failure the destination is left VT_EMPTY rather than pointing at the source's
            // string.
            VariantInit(destination);
            return E_OUTOFMEMORY;
        }
    } else if (source->vt == VT_UNKNOWN && source->punkVal != nullptr) {
        source->punkVal->AddRef();
    }
    return S_OK;
}
