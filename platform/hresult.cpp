/*
 * Formats a result code as eight hex digits for log lines and adds the symbolic name when a linear
 * search of a fixed table finds the code.
 */
#include "platform/hresult.h"

#include <cstdio>

namespace kov::platform {

namespace {
struct KnownCode {
    HRESULT code;
    const char* name;
};

// A code without an entry here still prints, but as the bare number, so a new constant has to be
// added to be named.
constexpr KnownCode kKnownCodes[] = {
    { S_OK, "S_OK" },
    { S_FALSE, "S_FALSE" },
    { E_NOTIMPL, "E_NOTIMPL" },
    { E_NOINTERFACE, "E_NOINTERFACE" },
    { E_POINTER, "E_POINTER" },
    { E_FAIL, "E_FAIL" },
    { E_UNEXPECTED, "E_UNEXPECTED" },
    { E_ACCESSDENIED, "E_ACCESSDENIED" },
    { E_OUTOFMEMORY, "E_OUTOFMEMORY" },
    { E_INVALIDARG, "E_INVALIDARG" },
    { CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION" },
    { CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE" },
    { REGDB_E_READREGDB, "REGDB_E_READREGDB" },
    { REGDB_E_WRITEREGDB, "REGDB_E_WRITEREGDB" },
    { REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG" },
    { SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB" },
    { SELFREG_E_CLASS, "SELFREG_E_CLASS" },
    { CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED" },
    { CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND" },
    { CO_E_ERRORINDLL, "CO_E_ERRORINDLL" },
    { RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE" },
    { RPC_E_DISCONNECTED, "RPC_E_DISCONNECTED" },
};
} // namespace

std::string describe_hresult(HRESULT code)
{
    char text[16];
    // The cast exposes the bit pattern of a negative code, so E_FAIL prints as 0x80004005; with
    // the terminator that takes 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    for (const auto& known : kKnownCodes) {
        if (known.code == code)
            return std::string(text) + " " + known.name;
    }
    return text;
}

} // namespace kov::platform
