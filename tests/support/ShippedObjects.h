// The first-time objects the shipped catalog root creates in a new store, by the GUIDs the
// HTTP tests and benchmarks name them with.
#pragma once

namespace quarn::test_support::shipped {

inline constexpr const char* cGenericFolderType = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B41";
inline constexpr const char* cLifeCycle = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01";
inline constexpr const char* cNumericScheme = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11";
inline constexpr const char* cComponentType = "CB3C11C4-E317-11DF-B822-12313F0024A2";

}  // namespace quarn::test_support::shipped
