// Result codes of component calls. Module methods, entry points and the
// component runtime report through these 32-bit codes, with the numeric values
// callers and modules have always compared against: negative means failure.
#pragma once

#include <cstdint>
#include <string>

namespace kov::platform {

using HRESULT = int32_t;

namespace detail {
constexpr HRESULT hresult(uint32_t bits) { return static_cast<HRESULT>(bits); }
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

inline constexpr HRESULT E_NOTIMPL = detail::hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = detail::hresult(0x80004002);
inline constexpr HRESULT E_POINTER = detail::hresult(0x80004003);
inline constexpr HRESULT E_FAIL = detail::hresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = detail::hresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = detail::hresult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = detail::hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = detail::hresult(0x80070057);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = detail::hresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = detail::hresult(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = detail::hresult(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = detail::hresult(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = detail::hresult(0x80040154);
inline constexpr HRESULT SELFREG_E_TYPELIB = detail::hresult(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = detail::hresult(0x80040201);
inline constexpr HRESULT CO_E_NOTINITIALIZED = detail::hresult(0x800401F0);
inline constexpr HRESULT CO_E_DLLNOTFOUND = detail::hresult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = detail::hresult(0x800401F9);
inline constexpr HRESULT RPC_E_CHANGED_MODE = detail::hresult(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = detail::hresult(0x80010108);

constexpr bool succeeded(HRESULT result) { return result >= 0; }
constexpr bool failed(HRESULT result) { return result < 0; }

// "0x80040154" and, for the codes above, their name: for log lines.
std::string describe_hresult(HRESULT);

} // namespace kov::platform
